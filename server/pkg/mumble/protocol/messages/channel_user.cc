/*
 * Encodes and decodes the control channel's channel, user and chat messages as protobuf-style
 * tagged fields. Each Marshal clears the output buffer and appends its fields in ascending field
 * order. Each Unmarshal passes a per-field callback to Decode, which calls it with each field
 * number and wire type; unknown numbers go to Skip. ChannelState and UserState also record in
 * SetFields, at bit field − 1, which singular fields were read, and UserState's Marshal uses those
 * bits through the local put helpers to force zero values out. Embedded VolumeAdjustment entries
 * are decoded leniently by a private decoder that UserState calls for each entry.
 */
#include "server/pkg/mumble/protocol/messages/channel_user.h"

#include "server/pkg/mumble/protocol/messages/internal/codec.h"

namespace mumble::protocol::messages {

using internal::Decode;
using internal::Decoder;
using wire::WireType;

namespace {

// UserState's singular fields go out when their bit forces them or their
// value is non-zero.
void putVarint(std::vector<std::uint8_t>* out, std::uint32_t field, bool forced,
               std::uint64_t v) {
  // Example from the tests: a forced Session of 0 goes out as 08 00, while an unforced one writes
  // nothing at all.
  if (forced || v != 0) internal::WriteVarintField(out, field, v);
}

void putString(std::vector<std::uint8_t>* out, std::uint32_t field, bool forced,
               std::string_view v) {
  // A forced empty string is written with length zero, for example field 3 as 1A 00, so a cleared
  // name can be told apart from an unchanged one.
  if (forced || !v.empty()) wire::AppendString(out, field, v);
}

void putBytes(std::vector<std::uint8_t>* out, std::uint32_t field, bool forced,
              std::span<const std::uint8_t> v) {
  // Same rule for byte fields; fields 16 and 17 have two-byte tags, so a forced empty CommentHash
  // is 82 01 00.
  if (forced || !v.empty()) wire::AppendBytes(out, field, v);
}

// A forced false goes out as 00.
void putBool(std::vector<std::uint8_t>* out, std::uint32_t field, bool forced, bool v) {
  // A true value is written as 01 even without its bit, while a set bit with false gives for
  // example 48 00 for SelfMute, the form a self-unmute takes.
  if (forced || v) internal::WriteVarintField(out, field, v ? 1 : 0);
}

}  // namespace

Error ChannelState::Marshal(std::vector<std::uint8_t>* out) const {
  // Clearing first means the buffer holds only this message, even when the caller reuses a buffer
  // that held earlier output.
  out->clear();
  internal::PutU32(out, 1, ChannelID);
  internal::PutU32(out, 2, Parent);
  internal::PutString(out, 3, Name);
  internal::PutRepeatedU32(out, 4, Links);
  internal::PutString(out, 5, Description);
  internal::PutRepeatedU32(out, 6, LinksAdd);
  internal::PutRepeatedU32(out, 7, LinksRemove);
  internal::PutBool(out, 8, Temporary);
  // Position is signed: −1 goes out as a ten-byte varint, 48 FF FF FF FF FF FF FF FF FF 01, as the
  // tests expect.
  internal::PutI32(out, 9, Position);
  internal::PutBytes(out, 10, DescriptionHash);
  internal::PutU32(out, 11, MaxUsers);
  internal::PutBool(out, 12, IsEnterRestricted);
  internal::PutBool(out, 13, CanEnter);
  return Error();
}

Error ChannelState::Unmarshal(std::span<const std::uint8_t> payload) {
  // Only SetFields is reset: a record reused for a second payload keeps the values of fields the
  // new payload lacks, and its repeated lists are appended to.
  SetFields = 0;
  return Decode(payload, [this](Decoder& d, std::uint64_t field, WireType type) {
    Error err;
    switch (field) {
      case 1: err = d.U32(&ChannelID); break;
      case 2:
        err = d.U32(&Parent);
        // HasParent is set only after a successful read, so a truncated field 2 leaves it false.
        if (!err) HasParent = true;
        break;
      case 3: err = d.String(&Name); break;
      case 4: return d.AppendU32(&Links);  // the repeated fields have no bit
      case 5: err = d.String(&Description); break;
      // Returning here bypasses the SetFields update at the end of the callback, so the repeated
      // lists never get a bit.
      case 6: return d.AppendU32(&LinksAdd);
      case 7: return d.AppendU32(&LinksRemove);
      case 8: err = d.Bool(&Temporary); break;
      case 9: err = d.I32(&Position); break;
      case 10: err = d.Bytes(&DescriptionHash); break;
      case 11: err = d.U32(&MaxUsers); break;
      case 12: err = d.Bool(&IsEnterRestricted); break;
      case 13: err = d.Bool(&CanEnter); break;
      default: return d.Skip(type);
    }
    // Field 9 (Position) sets 1 << 8 = 256, which is ChannelStateSetPosition. A failed read sets
    // no bit, and the bits of fields read before it stay.
    if (!err) SetFields |= 1u << (field - 1);
    return err;
  });
}

Error ChannelRemove::Marshal(std::vector<std::uint8_t>* out) const {
  out->clear();
  internal::PutU32(out, 1, ChannelID);
  return Error();
}

Error ChannelRemove::Unmarshal(std::span<const std::uint8_t> payload) {
  return Decode(payload, [this](Decoder& d, std::uint64_t field, WireType type) {
    // Any other field, such as a stray field 2, is skipped by its wire type rather than rejected.
    if (field == 1) return d.U32(&ChannelID);
    return d.Skip(type);
  });
}

Error VolumeAdjustment::unmarshal(std::span<const std::uint8_t> b) {
  return Decode(b, [this](Decoder& d, std::uint64_t field, WireType type) {
    switch (field) {
      case 1: return d.U32(&ListeningChannel);
      case 2:
        // A float cut short is passed over; the bytes left are read as tags.
        if (d.Remaining() < 4) return Error();
        // A fixed 32-bit float in little-endian order; the bytes 00 00 80 3F read as 1.0.
        return d.Float(&Adjustment);
      default: return d.Skip(type);
    }
  });
}

Error UserState::Marshal(std::vector<std::uint8_t>* out) const {
  out->clear();
  // Fields go out in ascending order from 1 to 23. Fields 16 and up have tags of 128 or more,
  // which take two varint bytes.
  putVarint(out, 1, Has(UserStateSetSession), Session);
  putVarint(out, 2, Has(UserStateSetActor), Actor);
  putString(out, 3, Has(UserStateSetName), Name);
  putVarint(out, 4, Has(UserStateSetUserID), UserID);
  putVarint(out, 5, Has(UserStateSetChannelID), ChannelID);
  putBool(out, 6, Has(UserStateSetMute), Mute);
  putBool(out, 7, Has(UserStateSetDeaf), Deaf);
  putBool(out, 8, Has(UserStateSetSuppress), Suppress);
  putBool(out, 9, Has(UserStateSetSelfMute), SelfMute);
  putBool(out, 10, Has(UserStateSetSelfDeaf), SelfDeaf);
  putBytes(out, 11, Has(UserStateSetTexture), Texture);
  putBytes(out, 12, Has(UserStateSetPluginContext), PluginContext);
  putString(out, 13, Has(UserStateSetPluginIdentity), PluginIdentity);
  putString(out, 14, Has(UserStateSetComment), Comment);
  putString(out, 15, Has(UserStateSetHash), Hash);
  putBytes(out, 16, Has(UserStateSetCommentHash), CommentHash);
  putBytes(out, 17, Has(UserStateSetTextureHash), TextureHash);
  putBool(out, 18, Has(UserStateSetPrioritySpeaker), PrioritySpeaker);
  putBool(out, 19, Has(UserStateSetRecording), Recording);
  // Repeated fields ignore SetFields. Each element gets its own tag, empty strings and zeros
  // included: the tokens {"", "t"} give A2 01 00 A2 01 01 74.
  internal::PutRepeatedString(out, 20, TemporaryAccessTokens);
  internal::PutRepeatedU32(out, 21, ListeningChannelAdd);
  internal::PutRepeatedU32(out, 22, ListeningChannelRemove);
  // One scratch buffer is reused for every entry; the clear() at the top of the loop keeps the
  // previous entry's bytes out.
  std::vector<std::uint8_t> entry;
  for (const VolumeAdjustment& va : ListeningVolumeAdjustment) {
    entry.clear();
    // The channel is written even when it is 0.
    internal::WriteVarintField(&entry, 1, va.ListeningChannel);
    // −0.0 compares equal to zero, so it is left out as well: the entry {1, −0.0} encodes as just
    // 08 01.
    internal::PutFloat(&entry, 2, va.Adjustment);
    // Each entry is written length-delimited as field 23: {7, 1.0} becomes BA 01 07 08 07 15 00 00
    // 80 3F.
    wire::AppendBytes(out, 23, entry);
  }
  return Error();
}

Error UserState::Unmarshal(std::span<const std::uint8_t> payload) {
  // Only SetFields is reset. Values of fields absent from this payload are kept, and the repeated
  // lists are appended to.
  SetFields = 0;
  return Decode(payload, [this](Decoder& d, std::uint64_t field, WireType type) {
    Error err;
    switch (field) {
      case 1: err = d.U32(&Session); break;
      case 2: err = d.U32(&Actor); break;
      case 3: err = d.String(&Name); break;
      case 4: err = d.U32(&UserID); break;
      case 5: err = d.U32(&ChannelID); break;
      case 6: err = d.Bool(&Mute); break;
      case 7: err = d.Bool(&Deaf); break;
      case 8: err = d.Bool(&Suppress); break;
      case 9: err = d.Bool(&SelfMute); break;
      case 10: err = d.Bool(&SelfDeaf); break;
      case 11: err = d.Bytes(&Texture); break;
      case 12: err = d.Bytes(&PluginContext); break;
      case 13: err = d.String(&PluginIdentity); break;
      case 14: err = d.String(&Comment); break;
      case 15: err = d.String(&Hash); break;
      case 16: err = d.Bytes(&CommentHash); break;
      case 17: err = d.Bytes(&TextureHash); break;
      case 18: err = d.Bool(&PrioritySpeaker); break;
      case 19: err = d.Bool(&Recording); break;
      // Like the other repeated fields, this returns directly and never sets a presence bit.
      case 20: return d.AppendString(&TemporaryAccessTokens);
      case 21: return d.AppendU32(&ListeningChannelAdd);
      case 22: return d.AppendU32(&ListeningChannelRemove);
      case 23: {
        std::vector<std::uint8_t> embedded;
        // The outer length is still enforced: if it overruns the payload, the error is returned
        // and no entry is added.
        if (Error e = d.Bytes(&embedded)) return e;
        // The entry is appended before it is decoded, so an entry whose bytes fail to decode is
        // still kept, with the values read so far.
        VolumeAdjustment& va = ListeningVolumeAdjustment.emplace_back();
        // A malformed entry keeps what was read and does not fail the update.
        va.unmarshal(embedded);
        return Error();
      }
      default: return d.Skip(type);
    }
    // Field 19 (Recording) sets 1 << 18 = 262144; all nineteen singular bits together make
    // 0x7FFFF.
    if (!err) SetFields |= std::uint32_t{1} << (field - 1);
    return err;
  });
}

Error UserRemove::Marshal(std::vector<std::uint8_t>* out) const {
  out->clear();
  internal::PutU32(out, 1, Session);
  internal::PutU32(out, 2, Actor);
  internal::PutString(out, 3, Reason);
  internal::PutBool(out, 4, Ban);
  return Error();
}

Error UserRemove::Unmarshal(std::span<const std::uint8_t> payload) {
  return Decode(payload, [this](Decoder& d, std::uint64_t field, WireType type) {
    switch (field) {
      case 1: return d.U32(&Session);
      case 2: return d.U32(&Actor);
      case 3: return d.String(&Reason);
      case 4: return d.Bool(&Ban);
      default: return d.Skip(type);
    }
  });
}

Error TextMessage::Marshal(std::vector<std::uint8_t>* out) const {
  out->clear();
  internal::PutU32(out, 1, Actor);
  // Each target is written with its own tag, one element per tag, which is the only form Unmarshal
  // reads back.
  internal::PutRepeatedU32(out, 2, Session);
  internal::PutRepeatedU32(out, 3, ChannelID);
  internal::PutRepeatedU32(out, 4, TreeID);
  internal::PutString(out, 5, Message);
  return Error();
}

Error TextMessage::Unmarshal(std::span<const std::uint8_t> payload) {
  return Decode(payload, [this](Decoder& d, std::uint64_t field, WireType type) {
    switch (field) {
      case 1: return d.U32(&Actor);
      // Each tag adds one element, so targets accumulate across as many field 2 entries as arrive.
      case 2: return d.AppendU32(&Session);
      case 3: return d.AppendU32(&ChannelID);
      case 4: return d.AppendU32(&TreeID);
      case 5: return d.String(&Message);
      default: return d.Skip(type);
    }
  });
}

Error PhotoShared::Marshal(std::vector<std::uint8_t>* out) const {
  out->clear();
  internal::PutString(out, 1, ID);
  internal::PutU32(out, 2, SenderSession);
  internal::PutString(out, 3, SenderName);
  internal::PutString(out, 4, URL);
  return Error();
}

Error PhotoShared::Unmarshal(std::span<const std::uint8_t> payload) {
  return Decode(payload, [this](Decoder& d, std::uint64_t field, WireType type) {
    switch (field) {
      // Fields 1, 3 and 4 are strings; any other number, whatever its wire type, is skipped.
      case 1: return d.String(&ID);
      case 2: return d.U32(&SenderSession);
      case 3: return d.String(&SenderName);
      case 4: return d.String(&URL);
      default: return d.Skip(type);
    }
  });
}

}  // namespace mumble::protocol::messages
