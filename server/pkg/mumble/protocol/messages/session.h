// The session records: the version exchange, authentication, the keepalive
// ping, the server's refusal, its synchronisation and configuration, and its
// permission refusals. Field numbers are given beside each member; all of
// them follow the common rules of message.h without exception.
//
// The client encodes Version, Authenticate and Ping and decodes Version,
// Reject, ServerSync, ServerConfig and PermissionDenied; the other
// directions exist because the Message interface demands them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "server/pkg/mumble/protocol/messages/message.h"

namespace mumble::protocol::messages {

// MessageVersion (0): the client's first frame, and the server's answer.
struct Version final : Message {
  std::uint32_t VersionV1 = 0;  // 1
  std::string Release;          // 2
  std::string OS;               // 3
  std::string OSVersion;        // 4
  std::uint64_t VersionV2 = 0;  // 5
  // 6, own field: bit n set when the sender accepts voice cipher mode n
  // (lite 0, legacy 1, secure 2); the client sends 7.
  std::uint32_t CryptoModes = 0;

  Error Marshal(std::vector<std::uint8_t>* out) const override;
  Error Unmarshal(std::span<const std::uint8_t> payload) override;
  bool operator==(const Version&) const = default;
};

// MessageAuthenticate (2): the client's user name, password and codec.
struct Authenticate final : Message {
  std::string Username;                  // 1
  std::string Password;                  // 2
  std::vector<std::string> Tokens;       // 3, repeated
  std::vector<std::int32_t> CeltVersions;  // 4, repeated i32
  bool Opus = false;                     // 5
  std::int32_t ClientType = 0;           // 6, i32

  Error Marshal(std::vector<std::uint8_t>* out) const override;
  Error Unmarshal(std::span<const std::uint8_t> payload) override;
  bool operator==(const Authenticate&) const = default;
};

// MessagePing (3): the keepalive; the client fills Timestamp alone
// (milliseconds since the Unix epoch).
struct Ping final : Message {
  std::uint64_t Timestamp = 0;   // 1
  std::uint32_t Good = 0;        // 2
  std::uint32_t Late = 0;        // 3
  std::uint32_t Lost = 0;        // 4
  std::uint32_t Resync = 0;      // 5
  std::uint32_t UDPPackets = 0;  // 6
  std::uint32_t TCPPackets = 0;  // 7
  float UDPPingAvg = 0;          // 8
  float UDPPingVar = 0;          // 9
  float TCPPingAvg = 0;          // 10
  float TCPPingVar = 0;          // 11

  Error Marshal(std::vector<std::uint8_t>* out) const override;
  Error Unmarshal(std::span<const std::uint8_t> payload) override;
  // Floats compare as floats: a NaN member makes a record unequal to itself.
  bool operator==(const Ping&) const = default;
};

// Why the server refused the connection. Other numbers are kept as they come.
enum RejectType : std::uint32_t {
  RejectNone = 0,
  RejectWrongVersion = 1,
  RejectInvalidUsername = 2,
  RejectWrongUserPW = 3,
  RejectWrongServerPW = 4,
  RejectUsernameInUse = 5,
  RejectServerFull = 6,
  RejectNoCertificate = 7,
  RejectAuthenticatorFail = 8,
  RejectNoNewConnections = 9,
};

// MessageReject (4): the server refuses the connection.
struct Reject final : Message {
  RejectType Type = RejectNone;  // 1, u32
  std::string Reason;            // 2

  Error Marshal(std::vector<std::uint8_t>* out) const override;
  Error Unmarshal(std::span<const std::uint8_t> payload) override;
  bool operator==(const Reject&) const = default;
};

// MessageServerSync (5): the end of the server's initial state.
struct ServerSync final : Message {
  std::uint32_t Session = 0;       // 1, the client's own session id
  std::uint32_t MaxBandwidth = 0;  // 2
  std::string WelcomeText;         // 3
  std::uint64_t Permissions = 0;   // 4

  Error Marshal(std::vector<std::uint8_t>* out) const override;
  Error Unmarshal(std::span<const std::uint8_t> payload) override;
  bool operator==(const ServerSync&) const = default;
};

// MessageServerConfig (24): the server's limits.
struct ServerConfig final : Message {
  std::uint32_t MaxBandwidth = 0;        // 1
  std::string WelcomeText;               // 2
  bool AllowHTML = false;                // 3
  std::uint32_t MessageLength = 0;       // 4
  std::uint32_t ImageMessageLength = 0;  // 5
  std::uint32_t MaxUsers = 0;            // 6
  bool RecordingAllowed = false;         // 7

  Error Marshal(std::vector<std::uint8_t>* out) const override;
  Error Unmarshal(std::span<const std::uint8_t> payload) override;
  bool operator==(const ServerConfig&) const = default;
};

// What kind of request the server refused. Other numbers are kept as they
// come.
enum DenyType : std::uint32_t {
  DenyText = 0,
  DenyPermission = 1,
  DenySuperUser = 2,
  DenyChannelName = 3,
  DenyTextTooLong = 4,
  DenyH9K = 5,
  DenyTemporaryChannel = 6,
  DenyMissingCertificate = 7,
  DenyUserName = 8,
  DenyChannelFull = 9,
  DenyNestingLimit = 10,
  DenyChannelCountLimit = 11,
  DenyChannelListenerLimit = 12,
  DenyUserListenerLimit = 13,
};

// MessagePermissionDenied (12): the server refused one of our requests.
struct PermissionDenied final : Message {
  std::uint32_t Permission = 0;  // 1
  std::uint32_t ChannelID = 0;   // 2
  std::uint32_t Session = 0;     // 3
  std::string Reason;            // 4
  DenyType Type = DenyText;      // 5, u32
  std::string Name;              // 6

  Error Marshal(std::vector<std::uint8_t>* out) const override;
  Error Unmarshal(std::span<const std::uint8_t> payload) override;
  bool operator==(const PermissionDenied&) const = default;
};

}  // namespace mumble::protocol::messages
