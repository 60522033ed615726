// Control-channel records and voice packets as the scripted server builds
// and reads them: payloads built field by field, payloads taken apart
// without knowing their record, and the client's voice packet layout.
// Readers never read outside their input and report bad input by an empty
// optional.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/mumble/protocol/protocol.h"

namespace kivo::testing {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Message type numbers the rig speaks, as plain numbers (the frames it
// records keep whatever type the client sent).
inline constexpr std::uint16_t kVersion = mumble::protocol::MessageVersion;
inline constexpr std::uint16_t kUDPTunnel = mumble::protocol::MessageUDPTunnel;
inline constexpr std::uint16_t kAuthenticate = mumble::protocol::MessageAuthenticate;
inline constexpr std::uint16_t kPing = mumble::protocol::MessagePing;
inline constexpr std::uint16_t kReject = mumble::protocol::MessageReject;
inline constexpr std::uint16_t kServerSync = mumble::protocol::MessageServerSync;
inline constexpr std::uint16_t kChannelRemove = mumble::protocol::MessageChannelRemove;
inline constexpr std::uint16_t kChannelState = mumble::protocol::MessageChannelState;
inline constexpr std::uint16_t kUserRemove = mumble::protocol::MessageUserRemove;
inline constexpr std::uint16_t kUserState = mumble::protocol::MessageUserState;
inline constexpr std::uint16_t kTextMessage = mumble::protocol::MessageTextMessage;
inline constexpr std::uint16_t kPermissionDenied = mumble::protocol::MessagePermissionDenied;
inline constexpr std::uint16_t kCryptSetup = mumble::protocol::MessageCryptSetup;
inline constexpr std::uint16_t kServerConfig = mumble::protocol::MessageServerConfig;
inline constexpr std::uint16_t kPhotoShared = mumble::protocol::MessagePhotoShared;

// Builds a record payload field by field, in the order of the calls. Every
// call writes its field, zero values included.
class Fields {
 public:
  Fields& Varint(std::uint32_t field, std::uint64_t value);
  Fields& Bool(std::uint32_t field, bool value) { return Varint(field, value ? 1 : 0); }
  Fields& String(std::uint32_t field, std::string_view text);
  Fields& Bytes(std::uint32_t field, std::span<const std::uint8_t> bytes);
  // Appends bytes as they are, for malformed records.
  Fields& Raw(std::span<const std::uint8_t> bytes);
  const std::vector<std::uint8_t>& payload() const { return payload_; }

 private:
  std::vector<std::uint8_t> payload_;
};

// A record payload taken apart into its fields, without knowing the record.
struct Field {
  std::uint64_t number = 0;
  std::uint8_t wire_type = 0;
  std::uint64_t varint = 0;  // wire types 0, 1 and 5
  kivo::testing::Bytes bytes;  // wire type 2
};

struct Decoded {
  // Empty when the payload is not a valid sequence of fields.
  static std::optional<Decoded> Parse(std::span<const std::uint8_t> payload);

  bool Has(std::uint64_t number) const;
  // The last occurrence of a field, or the default.
  std::uint64_t Varint(std::uint64_t number, std::uint64_t absent = 0) const;
  std::string String(std::uint64_t number) const;
  kivo::testing::Bytes ByteString(std::uint64_t number) const;

  std::vector<Field> fields;
};

// One frame the client sent.
struct Frame {
  std::uint16_t type = 0;
  Bytes payload;
  Clock::time_point at;
  std::optional<Decoded> Decode() const { return Decoded::Parse(payload); }
};

// A voice packet as the client sends it: header, varint sequence, varint
// length (low 13 bits, and the end-of-transmission bit 0x2000), payload.
struct ClientVoice {
  static std::optional<ClientVoice> Parse(std::span<const std::uint8_t> packet);
  std::uint8_t header = 0;
  std::uint8_t codec() const { return header >> 5; }
  std::uint8_t target() const { return header & 0x1F; }
  std::int64_t sequence = 0;
  Bytes payload;
  // The length carried the end-of-transmission bit: the last of a burst.
  bool last = false;
};

}  // namespace kivo::testing
