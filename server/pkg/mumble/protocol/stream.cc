/*
 * Fills a buffer by repeated Read calls on its unfilled tail, stopping at the first error.
 */
#include "server/pkg/mumble/protocol/stream.h"

namespace mumble::protocol {

Error ReadFull(Reader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    std::size_t n = 0;
    Error err = r.Read(buf.subspan(got), &n);
    got += n;
    // got includes earlier reads, so an end after any byte becomes ErrUnexpectedEOF.
    if (err == ErrEOF) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    if (err) return err;
  }
  return Error();
}

}  // namespace mumble::protocol
