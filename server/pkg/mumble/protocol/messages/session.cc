/*
 * Encodes and decodes the session records by field number. Each Marshal clears out and appends
 * fields in ascending number through the Put writers, which leave defaults out, so an all-default
 * record gives no bytes. Each Unmarshal passes a switch over field numbers to internal::Decode.
 * Each case reads a member in its declared kind, whatever wire type the tag says, and unknown
 * numbers are skipped. The first read error ends decoding, and fields read before it stay set.
 */
#include "server/pkg/mumble/protocol/messages/session.h"

#include "server/pkg/mumble/protocol/messages/internal/codec.h"

namespace mumble::protocol::messages {

using internal::Decode;
using internal::Decoder;
using wire::WireType;

Error Version::Marshal(std::vector<std::uint8_t>* out) const {
  // Clearing first makes Marshal replace, not extend, whatever the caller's vector held.
  out->clear();
  internal::PutU32(out, 1, VersionV1);
  internal::PutString(out, 2, Release);
  internal::PutString(out, 3, OS);
  internal::PutString(out, 4, OSVersion);
  // Going through PutU64 keeps VersionV2's upper 32 bits.
  internal::PutU64(out, 5, VersionV2);
  internal::PutU32(out, 6, CryptoModes);
  return Error();
}

Error Version::Unmarshal(std::span<const std::uint8_t> payload) {
  return Decode(payload, [this](Decoder& d, std::uint64_t field, WireType type) {
    // A field that appears twice is read again into the same member, so the later value wins.
    switch (field) {
      case 1: return d.U32(&VersionV1);
      case 2: return d.String(&Release);
      case 3: return d.String(&OS);
      case 4: return d.String(&OSVersion);
      case 5: return d.U64(&VersionV2);
      case 6: return d.U32(&CryptoModes);
      default: return d.Skip(type);
    }
  });
}

Error Authenticate::Marshal(std::vector<std::uint8_t>* out) const {
  out->clear();
  internal::PutString(out, 1, Username);
  internal::PutString(out, 2, Password);
  // Each token gets its own tag, empty strings included, so {"t1", "", "t3"} decodes back to three
  // elements.
  internal::PutRepeatedString(out, 3, Tokens);
  // Negative versions are sign-extended to ten bytes each, and AppendI32 narrows them back.
  internal::PutRepeatedI32(out, 4, CeltVersions);
  internal::PutBool(out, 5, Opus);
  // ClientType -1 is written sign-extended; zero is left out and decodes as zero.
  internal::PutI32(out, 6, ClientType);
  return Error();
}

Error Authenticate::Unmarshal(std::span<const std::uint8_t> payload) {
  return Decode(payload, [this](Decoder& d, std::uint64_t field, WireType type) {
    switch (field) {
      case 1: return d.String(&Username);
      case 2: return d.String(&Password);
      // Appends one element per occurrence, so decoding into a record that already holds tokens
      // adds to them; decode into a fresh record.
      case 3: return d.AppendString(&Tokens);
      case 4: return d.AppendI32(&CeltVersions);
      case 5: return d.Bool(&Opus);
      case 6: return d.I32(&ClientType);
      default: return d.Skip(type);
    }
  });
}

Error Ping::Marshal(std::vector<std::uint8_t>* out) const {
  out->clear();
  internal::PutU64(out, 1, Timestamp);
  internal::PutU32(out, 2, Good);
  internal::PutU32(out, 3, Late);
  internal::PutU32(out, 4, Lost);
  internal::PutU32(out, 5, Resync);
  internal::PutU32(out, 6, UDPPackets);
  internal::PutU32(out, 7, TCPPackets);
  // Floats go out as fixed32 and are left out only when they compare equal to zero, so -0.0 is
  // dropped and a NaN is written.
  internal::PutFloat(out, 8, UDPPingAvg);
  internal::PutFloat(out, 9, UDPPingVar);
  internal::PutFloat(out, 10, TCPPingAvg);
  internal::PutFloat(out, 11, TCPPingVar);
  return Error();
}

Error Ping::Unmarshal(std::span<const std::uint8_t> payload) {
  return Decode(payload, [this](Decoder& d, std::uint64_t field, WireType type) {
    switch (field) {
      case 1: return d.U64(&Timestamp);
      case 2: return d.U32(&Good);
      case 3: return d.U32(&Late);
      case 4: return d.U32(&Lost);
      case 5: return d.U32(&Resync);
      case 6: return d.U32(&UDPPackets);
      case 7: return d.U32(&TCPPackets);
      // Reads a fixed32 regardless of the tag's wire type, consuming four bytes.
      case 8: return d.Float(&UDPPingAvg);
      case 9: return d.Float(&UDPPingVar);
      case 10: return d.Float(&TCPPingAvg);
      case 11: return d.Float(&TCPPingVar);
      default: return d.Skip(type);
    }
  });
}

Error Reject::Marshal(std::vector<std::uint8_t>* out) const {
  out->clear();
  // Type is an unscoped enum and converts implicitly to its number for PutU32; value 0 is left
  // out.
  internal::PutU32(out, 1, Type);
  internal::PutString(out, 2, Reason);
  return Error();
}

Error Reject::Unmarshal(std::span<const std::uint8_t> payload) {
  return Decode(payload, [this](Decoder& d, std::uint64_t field, WireType type) {
    switch (field) {
      // EnumU32 casts any decoded number into RejectType, even one with no named enumerator, such
      // as 77.
      case 1: return d.EnumU32(&Type);
      case 2: return d.String(&Reason);
      default: return d.Skip(type);
    }
  });
}

Error ServerSync::Marshal(std::vector<std::uint8_t>* out) const {
  out->clear();
  internal::PutU32(out, 1, Session);
  internal::PutU32(out, 2, MaxBandwidth);
  internal::PutString(out, 3, WelcomeText);
  // Permissions is written 64 bits wide, so a value such as 0xFFFFFFFFFF, which needs more than 32
  // bits, survives.
  internal::PutU64(out, 4, Permissions);
  return Error();
}

Error ServerSync::Unmarshal(std::span<const std::uint8_t> payload) {
  return Decode(payload, [this](Decoder& d, std::uint64_t field, WireType type) {
    switch (field) {
      case 1: return d.U32(&Session);
      case 2: return d.U32(&MaxBandwidth);
      case 3: return d.String(&WelcomeText);
      case 4: return d.U64(&Permissions);
      default: return d.Skip(type);
    }
  });
}

Error ServerConfig::Marshal(std::vector<std::uint8_t>* out) const {
  out->clear();
  internal::PutU32(out, 1, MaxBandwidth);
  internal::PutString(out, 2, WelcomeText);
  // PutBool writes 1 for true and nothing for false; when decoding, any non-zero varint reads back
  // as true.
  internal::PutBool(out, 3, AllowHTML);
  internal::PutU32(out, 4, MessageLength);
  internal::PutU32(out, 5, ImageMessageLength);
  internal::PutU32(out, 6, MaxUsers);
  internal::PutBool(out, 7, RecordingAllowed);
  return Error();
}

Error ServerConfig::Unmarshal(std::span<const std::uint8_t> payload) {
  return Decode(payload, [this](Decoder& d, std::uint64_t field, WireType type) {
    switch (field) {
      case 1: return d.U32(&MaxBandwidth);
      case 2: return d.String(&WelcomeText);
      case 3: return d.Bool(&AllowHTML);
      case 4: return d.U32(&MessageLength);
      case 5: return d.U32(&ImageMessageLength);
      case 6: return d.U32(&MaxUsers);
      case 7: return d.Bool(&RecordingAllowed);
      default: return d.Skip(type);
    }
  });
}

Error PermissionDenied::Marshal(std::vector<std::uint8_t>* out) const {
  out->clear();
  internal::PutU32(out, 1, Permission);
  internal::PutU32(out, 2, ChannelID);
  internal::PutU32(out, 3, Session);
  internal::PutString(out, 4, Reason);
  // Type is an enum, written as its number like any u32, and left out when it is 0.
  internal::PutU32(out, 5, Type);
  internal::PutString(out, 6, Name);
  return Error();
}

Error PermissionDenied::Unmarshal(std::span<const std::uint8_t> payload) {
  return Decode(payload, [this](Decoder& d, std::uint64_t field, WireType type) {
    switch (field) {
      case 1: return d.U32(&Permission);
      case 2: return d.U32(&ChannelID);
      case 3: return d.U32(&Session);
      case 4: return d.String(&Reason);
      // Stores any decoded number in the enum without checking it against the named values.
      case 5: return d.EnumU32(&Type);
      case 6: return d.String(&Name);
      default: return d.Skip(type);
    }
  });
}

}  // namespace mumble::protocol::messages
