// The interface of every control-channel record, and the rules all records
// share.
//
// Decoding (Unmarshal) reads the payload tag by tag and dispatches on the
// field number alone: a known field is read in the form its kind prescribes,
// whatever wire type the tag announced (a number as a varint, a string or
// byte string as length plus bytes, a float as four bytes). Unknown field
// numbers, 0 included, are skipped by their wire type. A singular field met
// twice keeps the last value; a repeated field appends one element per
// occurrence and is read only unpacked. u32 and i32 keep the low 32 bits of
// the varint, a bool is true for any non-zero value, strings are not checked
// for UTF-8. The first error (wire::ErrBufferTooShort, wire::ErrInvalidTag)
// ends the decode and is returned; the fields read before it stay in the
// record. An empty payload leaves the record all-zero. Unmarshal fills the
// record it is called on and expects it fresh: repeated fields are appended
// to. A decoded record owns copies of all its strings and byte strings.
//
// Encoding (Marshal) writes the fields in ascending number order. A singular
// number is written only when non-zero, a string or byte string only when
// non-empty, a bool only when true (as 01), a float only when it is not equal
// to zero (so -0.0 is left out and a NaN is written); an i32 is sign-extended
// to 64 bits first. Repeated fields write every element with its own tag,
// empty and zero ones included. UserState and CryptSetup state their
// exceptions. Encoding cannot fail; the error is always none.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "server/pkg/mumble/error/error.h"

namespace mumble::protocol::messages {

class Message {
 public:
  virtual ~Message() = default;

  // Replaces *out with the record's payload bytes (empty when no field
  // qualifies, which is a valid payload).
  virtual Error Marshal(std::vector<std::uint8_t>* out) const = 0;

  // Decodes payload into this record by the rules above.
  virtual Error Unmarshal(std::span<const std::uint8_t> payload) = 0;

  // The interface holds no state; this only lets each record default its
  // own member-by-member comparison. Compare records of one type, not
  // Message references.
  bool operator==(const Message&) const = default;

 protected:
  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
  Message(Message&&) = default;
  Message& operator=(Message&&) = default;
};

}  // namespace mumble::protocol::messages
