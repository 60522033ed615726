// The interface of every control-channel record, and the rules all records
// share.
//
// Decoding is lenient: fields are matched by number alone and read in the
// form the record declares for them, whatever wire type the tag says;
// unknown numbers are skipped; when a singular field comes twice the later
// value wins, and each occurrence of a repeated field (never packed) adds one
// element. Integers narrower than the varint keep its low bits, a bool is any
// non-zero value, and strings are taken as bytes. The first wire error stops
// the decode and is returned, with the fields read so far left in the record.
//
// Encoding writes fields in ascending number order and leaves out every
// singular field at its default (zero, empty, false; a float that compares
// equal to zero), so an all-default record encodes to no bytes; an i32 is
// sign-extended to 64 bits first. Repeated fields write every element.
// UserState and CryptSetup say where they differ. Encoding cannot fail.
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

  // Decodes payload into this record by the rules above. Expects a fresh
  // record, since repeated fields are appended to; the record owns copies of
  // everything it holds.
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
