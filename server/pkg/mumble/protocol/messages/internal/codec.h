// The field readers and writers that every record's Marshal and Unmarshal
// are written with; they apply the common rules of message.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/mumble/error/error.h"
#include "server/pkg/mumble/protocol/wire/wire.h"

namespace mumble::protocol::messages::internal {

// Reads one record's payload front to back. After Tag, exactly one of the
// value readers (or Skip) consumes that field's value. A reader stores its
// result only on success.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> payload) : rest_(payload) {}

  bool Done() const { return rest_.empty(); }
  std::size_t Remaining() const { return rest_.size(); }

  Error Tag(std::uint64_t* field, wire::WireType* type);

  // Singular values, by kind.
  Error U32(std::uint32_t* v);
  Error U64(std::uint64_t* v);
  Error I32(std::int32_t* v);
  Error Bool(bool* v);
  Error String(std::string* v);
  Error Bytes(std::vector<std::uint8_t>* v);
  Error Float(float* v);
  // A u32 kept in an unscoped enum, any number as it comes.
  template <typename Enum>
  Error EnumU32(Enum* v) {
    std::uint32_t raw = 0;
    if (Error err = U32(&raw)) return err;
    *v = static_cast<Enum>(raw);
    return Error();
  }

  // Repeated values: one element appended per occurrence.
  Error AppendU32(std::vector<std::uint32_t>* v);
  Error AppendI32(std::vector<std::int32_t>* v);
  Error AppendString(std::vector<std::string>* v);

  // Skips the value of a field this record does not know.
  Error Skip(wire::WireType type);

 private:
  Error Varint(std::uint64_t* v);

  std::span<const std::uint8_t> rest_;
};

// Runs the common decoding loop: reads each tag and hands it to
// field(decoder, number, wire type), which reads or skips the value. The
// first error from either ends the loop and is returned.
template <typename FieldFn>
Error Decode(std::span<const std::uint8_t> payload, FieldFn&& field) {
  Decoder d(payload);
  while (!d.Done()) {
    std::uint64_t number = 0;
    wire::WireType type = wire::WireVarint;
    if (Error err = d.Tag(&number, &type)) return err;
    if (Error err = field(d, number, type)) return err;
  }
  return Error();
}

// Writers that leave zero values out (the common rule).
void PutU32(std::vector<std::uint8_t>* out, std::uint32_t field, std::uint32_t v);
void PutU64(std::vector<std::uint8_t>* out, std::uint32_t field, std::uint64_t v);
void PutI32(std::vector<std::uint8_t>* out, std::uint32_t field, std::int32_t v);
void PutBool(std::vector<std::uint8_t>* out, std::uint32_t field, bool v);
void PutFloat(std::vector<std::uint8_t>* out, std::uint32_t field, float v);
void PutString(std::vector<std::uint8_t>* out, std::uint32_t field, std::string_view v);
void PutBytes(std::vector<std::uint8_t>* out, std::uint32_t field,
              std::span<const std::uint8_t> v);

// Writers for repeated fields: every element, each with its own tag.
void PutRepeatedU32(std::vector<std::uint8_t>* out, std::uint32_t field,
                    const std::vector<std::uint32_t>& v);
void PutRepeatedI32(std::vector<std::uint8_t>* out, std::uint32_t field,
                    const std::vector<std::int32_t>& v);
void PutRepeatedString(std::vector<std::uint8_t>* out, std::uint32_t field,
                       const std::vector<std::string>& v);

// Writers that always write, zero included.
void WriteVarintField(std::vector<std::uint8_t>* out, std::uint32_t field, std::uint64_t v);
void WriteFloatField(std::vector<std::uint8_t>* out, std::uint32_t field, float v);

}  // namespace mumble::protocol::messages::internal
