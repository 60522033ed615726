// The control channel's framing: every frame is a six-byte header (message
// type, 16 bits big-endian; payload length, 32 bits big-endian) followed by
// the payload, which is one message record for every type but
// MessageUDPTunnel (a raw voice packet).
//
// Both calls are stateless. Frames may be written from several threads only
// when the callers serialise their WritePacket calls; one thread reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "server/pkg/mumble/error/error.h"
#include "server/pkg/mumble/protocol/stream.h"

namespace mumble::protocol {

// Bytes of a frame header.
inline constexpr std::size_t TCPHeaderSize = 6;
// The largest payload a received frame may announce (8 MiB, itself allowed).
// It bounds what one frame from the server can make the client allocate.
inline constexpr std::uint32_t MaxPayloadSize = 8388608;

// A received header announced more than MaxPayloadSize bytes.
inline const Error ErrPayloadTooLarge = Error::New("protocol: payload exceeds maximum size");

// The message types. Unscoped with a fixed 16-bit underlying type, so that
// any number a server sends is representable and can be passed on as it is.
enum MessageType : std::uint16_t {
  MessageVersion = 0,
  MessageUDPTunnel = 1,
  MessageAuthenticate = 2,
  MessagePing = 3,
  MessageReject = 4,
  MessageServerSync = 5,
  MessageChannelRemove = 6,
  MessageChannelState = 7,
  MessageUserRemove = 8,
  MessageUserState = 9,
  MessageBanList = 10,
  MessageTextMessage = 11,
  MessagePermissionDenied = 12,
  MessageACL = 13,
  MessageQueryUsers = 14,
  MessageCryptSetup = 15,
  MessageContextActionModify = 16,
  MessageContextAction = 17,
  MessageUserList = 18,
  MessageVoiceTarget = 19,
  MessagePermissionQuery = 20,
  MessageCodecVersion = 21,
  MessageUserStats = 22,
  MessageRequestBlob = 23,
  MessageServerConfig = 24,
  MessageSuggestConfig = 25,
  MessagePluginDataTransmission = 26,
  // Own types: 27 is reserved and unused, 28 announces a shared photo.
  MessagePhotoUpload = 27,
  MessagePhotoShared = 28,
};

// The number of defined message types (0 to 28).
inline constexpr std::size_t MessageCount = 29;

// Writes one whole frame with a single w.Write call (header and payload are
// never split, so serialised callers never interleave) and returns that
// call's error. The length is not checked against MaxPayloadSize.
// Precondition: payload.size() fits in 32 bits.
Error WritePacket(Writer& w, MessageType type, std::span<const std::uint8_t> payload);

// Reads one whole frame, waiting until all of it has arrived. Stream errors
// are returned unchanged: ReadFull's ErrEOF or ErrUnexpectedEOF for an end
// before or inside the header, and again for an end before or inside the
// payload, or the stream's own error. A length above MaxPayloadSize gives
// ErrPayloadTooLarge before any payload byte is read; the stream is then
// out of step and must be abandoned. *type and *payload are set only on
// success; the payload is allocated at exactly the announced length.
Error ReadPacket(Reader& r, MessageType* type, std::vector<std::uint8_t>* payload);

}  // namespace mumble::protocol
