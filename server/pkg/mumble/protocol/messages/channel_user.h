// Channels, users and chat on the control channel: ChannelState,
// ChannelRemove, UserState (which embeds a list of VolumeAdjustment),
// UserRemove, TextMessage, and
// PhotoShared, an extension of our server. Field numbers are given
// beside each member; everything not said here follows message.h.
//
// The client decodes all of them and encodes only UserState (its own mute
// and deafen state); the other encoders exist because the Message interface
// demands them and follow the common rules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "server/pkg/mumble/protocol/messages/message.h"

namespace mumble::protocol::messages {

// Presence bits of ChannelState::SetFields: bit n - 1 stands for field n,
// for the singular fields. A server sends a changed channel with only the
// fields that changed, so a reader keeps what a missing field would hold.
inline constexpr std::uint32_t ChannelStateSetChannelID = 1;
inline constexpr std::uint32_t ChannelStateSetParent = 2;
inline constexpr std::uint32_t ChannelStateSetName = 4;
inline constexpr std::uint32_t ChannelStateSetDescription = 16;
inline constexpr std::uint32_t ChannelStateSetTemporary = 128;
inline constexpr std::uint32_t ChannelStateSetPosition = 256;
inline constexpr std::uint32_t ChannelStateSetDescriptionHash = 512;
inline constexpr std::uint32_t ChannelStateSetMaxUsers = 1024;
inline constexpr std::uint32_t ChannelStateSetIsEnterRestricted = 2048;
inline constexpr std::uint32_t ChannelStateSetCanEnter = 4096;

// MessageChannelState (7): one channel, new or changed.
//
// HasParent is not on the wire: decoding field 2 sets it, so a root channel
// (no field 2) differs from a child of channel 0. Marshal follows the common
// rules and writes Parent only when it is non-zero, so HasParent with Parent
// 0 does not survive an encode. SetFields is not on the wire either:
// Unmarshal sets the bit of every singular field it read (callers pass a
// fresh record); Marshal ignores it.
struct ChannelState final : Message {
  std::uint32_t ChannelID = 0;            // 1
  std::uint32_t Parent = 0;               // 2
  bool HasParent = false;                 // set when field 2 was decoded
  std::string Name;                       // 3
  std::vector<std::uint32_t> Links;       // 4, repeated
  std::string Description;                // 5
  std::vector<std::uint32_t> LinksAdd;    // 6, repeated
  std::vector<std::uint32_t> LinksRemove;  // 7, repeated
  bool Temporary = false;                 // 8
  std::int32_t Position = 0;              // 9, i32
  std::vector<std::uint8_t> DescriptionHash;  // 10
  std::uint32_t MaxUsers = 0;             // 11
  bool IsEnterRestricted = false;         // 12
  bool CanEnter = false;                  // 13
  std::uint32_t SetFields = 0;            // presence bits of the fields read

  bool Has(std::uint32_t bit) const { return (SetFields & bit) != 0; }
  Error Marshal(std::vector<std::uint8_t>* out) const override;
  Error Unmarshal(std::span<const std::uint8_t> payload) override;
  bool operator==(const ChannelState&) const = default;
};

// Presence bits of UserState::SetFields: bit n - 1 stands for field n, for
// the nineteen singular fields.
inline constexpr std::uint32_t UserStateSetSession = 1;
inline constexpr std::uint32_t UserStateSetActor = 2;
inline constexpr std::uint32_t UserStateSetName = 4;
inline constexpr std::uint32_t UserStateSetUserID = 8;
inline constexpr std::uint32_t UserStateSetChannelID = 16;
inline constexpr std::uint32_t UserStateSetMute = 32;
inline constexpr std::uint32_t UserStateSetDeaf = 64;
inline constexpr std::uint32_t UserStateSetSuppress = 128;
inline constexpr std::uint32_t UserStateSetSelfMute = 256;
inline constexpr std::uint32_t UserStateSetSelfDeaf = 512;
inline constexpr std::uint32_t UserStateSetTexture = 1024;
inline constexpr std::uint32_t UserStateSetPluginContext = 2048;
inline constexpr std::uint32_t UserStateSetPluginIdentity = 4096;
inline constexpr std::uint32_t UserStateSetComment = 8192;
inline constexpr std::uint32_t UserStateSetHash = 16384;
inline constexpr std::uint32_t UserStateSetCommentHash = 32768;
inline constexpr std::uint32_t UserStateSetTextureHash = 65536;
inline constexpr std::uint32_t UserStateSetPrioritySpeaker = 131072;
inline constexpr std::uint32_t UserStateSetRecording = 262144;

// One element of UserState field 23: the volume at which a listened-to
// channel is heard. The float is field 2 (`VolumeAdjustment` on the wire);
// its member is called Adjustment because C++ forbids a member named like
// its class.
struct VolumeAdjustment {
  std::uint32_t ListeningChannel = 0;  // 1
  float Adjustment = 0;                // 2, float (wire type 5)

  // Floats compare as floats: a NaN member makes an entry unequal to itself.
  bool operator==(const VolumeAdjustment&) const = default;

 private:
  friend struct UserState;

  // Forgiving decode of the embedded bytes: a field 2 with fewer than four
  // bytes left is passed over (the rest is read as further tags), and an
  // error stops the decode with the fields read so far kept. The caller
  // does not report the error.
  Error unmarshal(std::span<const std::uint8_t> b);
};

// MessageUserState (9): a partial update of one user from the server, or
// the client's own mute or deafen announcement.
//
// SetFields is not on the wire. A set bit says the field was present, which
// matters because an absent field must leave the stored value alone while
// a present false, zero or empty one overwrites it. Unmarshal clears
// SetFields first and sets a field's bit once its value has been read; the
// repeated fields 20 to 23 have no bit. Marshal writes a singular field when
// its bit is set or its value is non-zero (true, non-empty), so a set bit
// forces a zero value out; the repeated fields follow the common rules, and
// each element of field 23 always carries its ListeningChannel and carries
// its Adjustment only when that is not equal to zero.
struct UserState final : Message {
  std::uint32_t Session = 0;                  // 1
  std::uint32_t Actor = 0;                    // 2
  std::string Name;                           // 3
  std::uint32_t UserID = 0;                   // 4
  std::uint32_t ChannelID = 0;                // 5
  bool Mute = false;                          // 6
  bool Deaf = false;                          // 7
  bool Suppress = false;                      // 8
  bool SelfMute = false;                      // 9
  bool SelfDeaf = false;                      // 10
  std::vector<std::uint8_t> Texture;          // 11
  std::vector<std::uint8_t> PluginContext;    // 12
  std::string PluginIdentity;                 // 13
  std::string Comment;                        // 14
  std::string Hash;                           // 15
  std::vector<std::uint8_t> CommentHash;      // 16
  std::vector<std::uint8_t> TextureHash;      // 17
  bool PrioritySpeaker = false;               // 18
  bool Recording = false;                     // 19
  std::vector<std::string> TemporaryAccessTokens;          // 20, repeated
  std::vector<std::uint32_t> ListeningChannelAdd;           // 21, repeated
  std::vector<std::uint32_t> ListeningChannelRemove;        // 22, repeated
  std::vector<VolumeAdjustment> ListeningVolumeAdjustment;  // 23, repeated embedded

  std::uint32_t SetFields = 0;  // presence bits, UserStateSet...

  // True when the presence bit `bit` (one UserStateSet... constant) is set.
  bool Has(std::uint32_t bit) const { return (SetFields & bit) != 0; }

  Error Marshal(std::vector<std::uint8_t>* out) const override;
  Error Unmarshal(std::span<const std::uint8_t> payload) override;
  bool operator==(const UserState&) const = default;
};

// MessageChannelRemove (6): the server removed a channel.
struct ChannelRemove final : Message {
  std::uint32_t ChannelID = 0;  // 1

  Error Marshal(std::vector<std::uint8_t>* out) const override;
  Error Unmarshal(std::span<const std::uint8_t> payload) override;
  bool operator==(const ChannelRemove&) const = default;
};

// MessageUserRemove (8): a user left or was kicked or banned.
struct UserRemove final : Message {
  std::uint32_t Session = 0;  // 1
  std::uint32_t Actor = 0;    // 2
  std::string Reason;         // 3
  bool Ban = false;           // 4

  Error Marshal(std::vector<std::uint8_t>* out) const override;
  Error Unmarshal(std::span<const std::uint8_t> payload) override;
  bool operator==(const UserRemove&) const = default;
};

// MessageTextMessage (11): a chat message. The target lists are read only
// unpacked, as repeated number fields always are.
struct TextMessage final : Message {
  std::uint32_t Actor = 0;               // 1, session of the sender
  std::vector<std::uint32_t> Session;    // 2, repeated: target users
  std::vector<std::uint32_t> ChannelID;  // 3, repeated: target channels
  std::vector<std::uint32_t> TreeID;     // 4, repeated: target channel trees
  std::string Message;                   // 5

  Error Marshal(std::vector<std::uint8_t>* out) const override;
  Error Unmarshal(std::span<const std::uint8_t> payload) override;
  bool operator==(const TextMessage&) const = default;
};

// MessagePhotoShared (28, own type): a user has shared a photo.
struct PhotoShared final : Message {
  std::string ID;                   // 1, the photo's identifier
  std::uint32_t SenderSession = 0;  // 2
  std::string SenderName;           // 3
  std::string URL;                  // 4, where the photo can be fetched

  Error Marshal(std::vector<std::uint8_t>* out) const override;
  Error Unmarshal(std::span<const std::uint8_t> payload) override;
  bool operator==(const PhotoShared&) const = default;
};

}  // namespace mumble::protocol::messages
