/*
 * Implements Decoder's readers and the field writers. Each reader calls a wire function that
 * parses from the front of rest_ and reports how many bytes it took. rest_ advances by that count
 * only on success, so a failed read leaves the decoder's position unchanged. Typed readers build
 * on the private Varint by narrowing or converting its result. Put writers leave default values
 * out, while the repeated writers and WriteVarintField/WriteFloatField always emit a tag and a
 * value.
 */
#include "server/pkg/mumble/protocol/messages/internal/codec.h"

#include <bit>

namespace mumble::protocol::messages::internal {

Error Decoder::Tag(std::uint64_t* field, wire::WireType* type) {
  std::size_t n = 0;
  if (Error err = wire::ReadTag(rest_, field, type, &n)) return err;
  // Advances only past the tag; the caller must then consume the value with exactly one reader or
  // Skip.
  rest_ = rest_.subspan(n);
  return Error();
}

Error Decoder::Varint(std::uint64_t* v) {
  std::size_t n = 0;
  if (Error err = wire::ReadVarint(rest_, v, &n)) return err;
  rest_ = rest_.subspan(n);
  return Error();
}

Error Decoder::U32(std::uint32_t* v) {
  std::uint64_t raw = 0;
  if (Error err = Varint(&raw)) return err;
  *v = static_cast<std::uint32_t>(raw);
  return Error();
}

Error Decoder::U64(std::uint64_t* v) { return Varint(v); }

Error Decoder::I32(std::int32_t* v) {
  std::uint32_t low = 0;
  if (Error err = U32(&low)) return err;
  *v = static_cast<std::int32_t>(low);
  return Error();
}

Error Decoder::Bool(bool* v) {
  std::uint64_t raw = 0;
  if (Error err = Varint(&raw)) return err;
  *v = raw != 0;
  return Error();
}

Error Decoder::String(std::string* v) {
  std::size_t n = 0;
  if (Error err = wire::ReadLengthDelimited(rest_, v, &n)) return err;
  rest_ = rest_.subspan(n);
  return Error();
}

Error Decoder::Bytes(std::vector<std::uint8_t>* v) {
  std::size_t n = 0;
  if (Error err = wire::ReadLengthDelimited(rest_, v, &n)) return err;
  rest_ = rest_.subspan(n);
  return Error();
}

Error Decoder::Float(float* v) {
  std::uint32_t bits = 0;
  std::size_t n = 0;
  if (Error err = wire::ReadFixed32(rest_, &bits, &n)) return err;
  rest_ = rest_.subspan(n);
  *v = std::bit_cast<float>(bits);
  return Error();
}

Error Decoder::AppendU32(std::vector<std::uint32_t>* v) {
  std::uint32_t x = 0;
  if (Error err = U32(&x)) return err;
  // Appends only after the read succeeds, so a failed occurrence adds no element.
  v->push_back(x);
  return Error();
}

Error Decoder::AppendI32(std::vector<std::int32_t>* v) {
  std::int32_t x = 0;
  if (Error err = I32(&x)) return err;
  v->push_back(x);
  return Error();
}

Error Decoder::AppendString(std::vector<std::string>* v) {
  std::string x;
  if (Error err = String(&x)) return err;
  v->push_back(std::move(x));
  return Error();
}

Error Decoder::Skip(wire::WireType type) {
  std::size_t n = 0;
  if (Error err = wire::SkipField(rest_, type, &n)) return err;
  // The whole value of an unknown field is consumed, leaving rest_ at the next tag.
  rest_ = rest_.subspan(n);
  return Error();
}

// Emits a tag even for zero, for callers whose field must stay present when its value is zero.
void WriteVarintField(std::vector<std::uint8_t>* out, std::uint32_t field, std::uint64_t v) {
  wire::AppendTag(out, field, wire::WireVarint);
  wire::AppendVarint(out, v);
}

void WriteFloatField(std::vector<std::uint8_t>* out, std::uint32_t field, float v) {
  wire::AppendTag(out, field, wire::WireFixed32);
  wire::AppendFixed32(out, std::bit_cast<std::uint32_t>(v));
}

void PutU32(std::vector<std::uint8_t>* out, std::uint32_t field, std::uint32_t v) {
  // Omits zero, so the decoder sees no field and leaves the member at its default of zero.
  if (v != 0) WriteVarintField(out, field, v);
}

void PutU64(std::vector<std::uint8_t>* out, std::uint32_t field, std::uint64_t v) {
  if (v != 0) WriteVarintField(out, field, v);
}

void PutI32(std::vector<std::uint8_t>* out, std::uint32_t field, std::int32_t v) {
  // Sign-extended, so a negative value takes ten bytes.
  if (v != 0) WriteVarintField(out, field, static_cast<std::uint64_t>(std::int64_t{v}));
}

void PutBool(std::vector<std::uint8_t>* out, std::uint32_t field, bool v) {
  if (v) WriteVarintField(out, field, 1);
}

void PutFloat(std::vector<std::uint8_t>* out, std::uint32_t field, float v) {
  // != rather than a bit test: -0.0 is left out, a NaN is written.
  if (v != 0.0f) WriteFloatField(out, field, v);
}

void PutString(std::vector<std::uint8_t>* out, std::uint32_t field, std::string_view v) {
  if (!v.empty()) wire::AppendString(out, field, v);
}

void PutBytes(std::vector<std::uint8_t>* out, std::uint32_t field,
              std::span<const std::uint8_t> v) {
  // An empty span is left out.
  if (!v.empty()) wire::AppendBytes(out, field, v);
}

void PutRepeatedU32(std::vector<std::uint8_t>* out, std::uint32_t field,
                    const std::vector<std::uint32_t>& v) {
  // Unlike PutU32, zero elements are written, so a repeated {0} decodes back to one element.
  for (std::uint32_t x : v) WriteVarintField(out, field, x);
}

void PutRepeatedI32(std::vector<std::uint8_t>* out, std::uint32_t field,
                    const std::vector<std::int32_t>& v) {
  // Uses the same sign extension as PutI32, so each negative element takes ten bytes and AppendI32
  // narrows it back.
  for (std::int32_t x : v) WriteVarintField(out, field, static_cast<std::uint64_t>(std::int64_t{x}));
}

void PutRepeatedString(std::vector<std::uint8_t>* out, std::uint32_t field,
                       const std::vector<std::string>& v) {
  for (const std::string& x : v) wire::AppendString(out, field, x);
}

}  // namespace mumble::protocol::messages::internal
