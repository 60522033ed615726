// The field codec under every control-channel record: protocol-buffers
// varints, tags, fixed32 values and length-delimited fields, written out by
// hand so that each record decides exactly which fields it reads and writes.
//
// Readers take the unread rest of a payload, store their result through the
// output pointers and the number of bytes they used in *n. On error the
// outputs are left as they were. Readers never read outside their input and
// allocate only for the copy that ReadLengthDelimited returns.
//
// Writers append to a growing byte buffer and cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/mumble/error/error.h"

namespace mumble::protocol::wire {

// The low three bits of a tag. The remaining values 3, 4, 6 and 7 (the group
// markers among them) are not supported; the unscoped enum with a fixed
// underlying type still holds them, so a tag's bits can be stored as read.
enum WireType : std::uint8_t {
  WireVarint = 0,
  WireFixed64 = 1,
  WireLengthDelimited = 2,
  WireFixed32 = 5,
};

// The input ends inside a tag, a number, a length or a value, or a length
// points past the end of the input.
inline const Error ErrBufferTooShort = Error::New("wire: buffer too short");
// A varint longer than ten bytes, or a field of an unsupported wire type.
inline const Error ErrInvalidTag = Error::New("wire: invalid tag");

// Reads one base-128 varint. Bits beyond the 64th are dropped without error.
// Ten bytes that all carry the continuation bit fail with ErrBufferTooShort
// when the input ends there, and with ErrInvalidTag when it goes on.
Error ReadVarint(std::span<const std::uint8_t> b, std::uint64_t* value, std::size_t* n);

// Reads one tag: the field number is the varint shifted right by three (no
// upper limit, and 0 is returned as it is), the wire type its low three bits
// (any of 0 to 7; SkipField rejects the unsupported ones). Errors are
// ReadVarint's.
Error ReadTag(std::span<const std::uint8_t> b, std::uint64_t* field, WireType* type,
              std::size_t* n);

// Reads four bytes little-endian; fewer than four give ErrBufferTooShort.
Error ReadFixed32(std::span<const std::uint8_t> b, std::uint32_t* value, std::size_t* n);

// Stores in *n how many bytes the value of an unwanted field of wire type
// `type` occupies at the start of b: a varint's length, 8, a length varint
// plus that many bytes, or 4. Values that run past the end give
// ErrBufferTooShort, a bad varint ReadVarint's error, and the wire types 3,
// 4, 6 and 7 ErrInvalidTag.
Error SkipField(std::span<const std::uint8_t> b, WireType type, std::size_t* n);

// Reads a varint length and that many bytes into *out, a fresh copy that
// shares nothing with b (empty for length 0). *n is the length varint's size
// plus the length. A length beyond the end of b gives ErrBufferTooShort.
Error ReadLengthDelimited(std::span<const std::uint8_t> b, std::vector<std::uint8_t>* out,
                          std::size_t* n);
// The same for text fields: the bytes are copied as they are, without any
// check for valid UTF-8.
Error ReadLengthDelimited(std::span<const std::uint8_t> b, std::string* out, std::size_t* n);

// Appends v in base 128, lowest seven bits first, 0x80 on every byte but
// the last.
void AppendVarint(std::vector<std::uint8_t>* b, std::uint64_t v);

// Appends the varint of field * 8 + type; fields 16 and above take two
// bytes (field 16, wire type 2 is 82 01).
void AppendTag(std::vector<std::uint8_t>* b, std::uint32_t field, WireType type);

// Append a length-delimited field: the tag with wire type 2, the varint
// length and the bytes.
void AppendString(std::vector<std::uint8_t>* b, std::uint32_t field, std::string_view s);
void AppendBytes(std::vector<std::uint8_t>* b, std::uint32_t field,
                 std::span<const std::uint8_t> bytes);

// Appends v as four bytes little-endian.
void AppendFixed32(std::vector<std::uint8_t>* b, std::uint32_t v);

}  // namespace mumble::protocol::wire
