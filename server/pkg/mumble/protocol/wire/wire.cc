/*
 * Decodes and encodes the protobuf wire format used by the message records: base-128 varints, tags
 * that pack a field number above a 3-bit wire type, little-endian fixed32 values and
 * length-prefixed bytes. Each reader takes the span from where its item starts and reports through
 * *n how many bytes it used, so a decoder advances by *n after each call. Outputs are written only
 * on success. The Append functions grow a vector and cannot fail.
 */
#include "server/pkg/mumble/protocol/wire/wire.h"

namespace mumble::protocol::wire {
namespace {

// A 64-bit value takes at most ten base-128 digits.
constexpr std::size_t kMaxVarintSize = 10;

// Checks that a length read at offset `at` fits in the rest of b.
bool Fits(std::span<const std::uint8_t> b, std::size_t at, std::uint64_t length) {
  // Written as a subtraction so that a huge length cannot overflow at + length; at never exceeds
  // b.size() here, since it is the byte count ReadVarint used.
  return length <= b.size() - at;
}

template <typename Out>
Error ReadLengthDelimitedInto(std::span<const std::uint8_t> b, Out* out, std::size_t* n) {
  std::uint64_t length = 0;
  std::size_t used = 0;
  if (Error err = ReadVarint(b, &length, &used)) return err;
  if (!Fits(b, used, length)) return ErrBufferTooShort;
  // The cast cannot lose bits, because length is at most b.size() - used.
  auto bytes = b.subspan(used, static_cast<std::size_t>(length));
  // out is assigned only after both checks pass, so a failed read leaves it untouched.
  out->assign(bytes.begin(), bytes.end());
  *n = used + bytes.size();
  return Error();
}

}  // namespace

// Example: 85 80 80 80 10 gives 5 | 0x10 << 28 = 2^32 + 5, with *n = 5.
Error ReadVarint(std::span<const std::uint8_t> b, std::uint64_t* value, std::size_t* n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0;; ++i) {
    if (i == b.size()) return ErrBufferTooShort;
    // The end-of-buffer check comes first, so a span made of exactly ten continuation bytes gives
    // ErrBufferTooShort, while a longer one gives ErrInvalidTag.
    if (i == kMaxVarintSize) return ErrInvalidTag;
    std::uint8_t c = b[i];
    // The tenth byte shifts by 63, so only its lowest bit survives.
    v |= static_cast<std::uint64_t>(c & 0x7F) << (7 * i);
    if (c < 0x80) {
      *value = v;
      *n = i + 1;
      return Error();
    }
  }
}

// Tag 0x1B splits into field 3 and wire type 3.
Error ReadTag(std::span<const std::uint8_t> b, std::uint64_t* field, WireType* type,
              std::size_t* n) {
  std::uint64_t tag = 0;
  if (Error err = ReadVarint(b, &tag, n)) return err;
  *field = tag >> 3;
  *type = static_cast<WireType>(tag & 7);
  return Error();
}

Error ReadFixed32(std::span<const std::uint8_t> b, std::uint32_t* value, std::size_t* n) {
  if (b.size() < 4) return ErrBufferTooShort;
  *value = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  *n = 4;
  return Error();
}

// Only measures the field so that the caller can step over it; nothing is decoded.
Error SkipField(std::span<const std::uint8_t> b, WireType type, std::size_t* n) {
  std::uint64_t v = 0;
  std::size_t used = 0;
  switch (type) {
    case WireVarint:
      return ReadVarint(b, &v, n);
    case WireFixed64:
      if (b.size() < 8) return ErrBufferTooShort;
      *n = 8;
      return Error();
    case WireLengthDelimited:
      if (Error err = ReadVarint(b, &v, &used)) return err;
      if (!Fits(b, used, v)) return ErrBufferTooShort;
      *n = used + static_cast<std::size_t>(v);
      return Error();
    case WireFixed32:
      if (b.size() < 4) return ErrBufferTooShort;
      *n = 4;
      return Error();
  }
  // Groups (3, 4) and the undefined types 6 and 7.
  return ErrInvalidTag;
}

Error ReadLengthDelimited(std::span<const std::uint8_t> b, std::vector<std::uint8_t>* out,
                          std::size_t* n) {
  return ReadLengthDelimitedInto(b, out, n);
}

Error ReadLengthDelimited(std::span<const std::uint8_t> b, std::string* out, std::size_t* n) {
  return ReadLengthDelimitedInto(b, out, n);
}

// Example: 300 is written as AC 02, low seven bits first, with the continuation bit set on every
// byte but the last.
void AppendVarint(std::vector<std::uint8_t>* b, std::uint64_t v) {
  while (v >= 0x80) {
    b->push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  b->push_back(static_cast<std::uint8_t>(v));
}

void AppendTag(std::vector<std::uint8_t>* b, std::uint32_t field, WireType type) {
  // Field 6 as a varint gives 6 << 3 | 0 = 0x30.
  AppendVarint(b, static_cast<std::uint64_t>(field) << 3 | type);
}

void AppendString(std::vector<std::uint8_t>* b, std::uint32_t field, std::string_view s) {
  // Views the string's characters as bytes in place; AppendBytes then copies them into b.
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  AppendBytes(b, field, std::span<const std::uint8_t>(p, s.size()));
}

void AppendBytes(std::vector<std::uint8_t>* b, std::uint32_t field,
                 std::span<const std::uint8_t> bytes) {
  AppendTag(b, field, WireLengthDelimited);
  AppendVarint(b, bytes.size());
  b->insert(b->end(), bytes.begin(), bytes.end());
}

void AppendFixed32(std::vector<std::uint8_t>* b, std::uint32_t v) {
  const std::uint8_t le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                              static_cast<std::uint8_t>(v >> 16),
                              static_cast<std::uint8_t>(v >> 24)};
  b->insert(b->end(), le, le + 4);
}

}  // namespace mumble::protocol::wire
