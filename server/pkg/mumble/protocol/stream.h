// The byte stream that control-channel frames are read from and written to:
// the TLS connection in the client, an in-memory stream in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "server/pkg/mumble/error/error.h"

namespace mumble::protocol {

// The stream ended before the first byte of a read.
inline const Error ErrEOF = Error::New("EOF");
// The stream ended after some, but not all, of the bytes of a read.
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

class Reader {
 public:
  virtual ~Reader() = default;

  // Reads at least one and at most buf.size() bytes into buf, waiting until
  // some arrive, and stores the count in *n. At the end of the stream it
  // returns ErrEOF with *n = 0; on failure, the stream's own error.
  // Precondition: buf is not empty.
  virtual Error Read(std::span<std::uint8_t> buf, std::size_t* n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;

  // Writes all of data, or fails with the stream's error.
  virtual Error Write(std::span<const std::uint8_t> data) = 0;
};

class Stream : public Reader, public Writer {};

// Fills all of buf from r, waiting as long as it takes. An end of stream
// before the first byte gives ErrEOF, one after it ErrUnexpectedEOF; other
// errors of r are returned unchanged.
Error ReadFull(Reader& r, std::span<std::uint8_t> buf);

}  // namespace mumble::protocol
