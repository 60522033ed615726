// Reads frames from a stream made of the input until an error. The first
// input byte sets the largest read the stream hands out (0: no limit), so
// short reads are explored too. Every frame read must write back to exactly
// the bytes it was read from.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "server/pkg/mumble/protocol/internal/testing.h"
#include "server/pkg/mumble/protocol/protocol.h"

using mumble::Error;
namespace protocol = mumble::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> input(data + 1, data + size);
  protocol::internal::MemoryStream stream(input);
  if (data[0] != 0) stream.max_read = data[0];
  std::size_t offset = 0;
  for (;;) {
    protocol::MessageType type{};
    std::vector<std::uint8_t> payload;
    Error err = protocol::ReadPacket(stream, &type, &payload);
    if (err) {
      if (err != protocol::ErrEOF && err != protocol::ErrUnexpectedEOF &&
          err != protocol::ErrPayloadTooLarge) {
        std::abort();
      }
      return 0;
    }
    if (payload.size() > protocol::MaxPayloadSize) std::abort();
    protocol::internal::MemoryStream out({});
    if (protocol::WritePacket(out, type, payload)) std::abort();
    const std::vector<std::uint8_t>& frame = out.writes.at(0);
    const std::size_t consumed = input.size() - stream.remaining() - offset;
    if (frame.size() != consumed) std::abort();
    if (!std::equal(frame.begin(), frame.end(), input.begin() + static_cast<std::ptrdiff_t>(offset))) {
      std::abort();
    }
    offset += consumed;
  }
}
