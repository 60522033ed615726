/*
 * Checks the channel and user message codecs against hand-written hex payloads built with Hex.
 * Table-driven cases cover UserState's presence-bit encoding and decoding, the lenient decoding of
 * embedded volume adjustments, ChannelState's parent presence and the reading of TextMessage
 * targets in unpacked form only. Other tests decode every field of a message at once and compare
 * each member. MarshalOf wraps Marshal so that an error counts as a test failure, and Own builds a
 * UserState with session 5 and the given presence bits.
 */
#include "server/pkg/mumble/protocol/messages/channel_user.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/pkg/mumble/protocol/internal/testing.h"
#include "server/pkg/mumble/protocol/wire/wire.h"

namespace mumble::protocol::messages {
namespace {

using internal::Hex;
using Bytes = std::vector<std::uint8_t>;

Bytes MarshalOf(const Message& m) {
  Bytes out;
  // The error is checked with EXPECT, so a failure is recorded but the case still compares
  // whatever bytes were produced.
  EXPECT_EQ(m.Marshal(&out), Error());
  return out;
}

UserState Own(std::uint32_t set_fields) {
  UserState u;
  u.Session = 5;
  // The bits are stored as given; for example, 257 is UserStateSetSession | UserStateSetSelfMute
  // (1 + 256).
  u.SetFields = set_fields;
  return u;
}

TEST(UserStateMarshal, PresenceBitsForceFieldsOut) {
  struct Case {
    const char* name;
    UserState state;
    const char* want;
  };
  // Takes the state by value and returns the changed copy, so each case can be built inline from
  // Own or a default UserState.
  auto with = [](UserState u, auto&& change) {
    change(u);
    return u;
  };
  // Each tag byte is field << 3 | wire type: SelfMute (field 9, varint) gives 48, and Name (field
  // 3, length-delimited) gives 1A.
  const Case cases[] = {
      {"self-mute", with(Own(257), [](UserState& u) { u.SelfMute = true; }), "08 05 48 01"},
      {"self-unmute writes the false value", Own(257), "08 05 48 00"},
      {"self-deafen", with(Own(513), [](UserState& u) { u.SelfDeaf = true; }), "08 05 50 01"},
      {"name without its bit", with(UserState(), [](UserState& u) { u.Name = "bob"; }),
       "1A 03 62 6F 62"},
      {"empty name with its bit", with(UserState(), [](UserState& u) { u.SetFields = 4; }), "1A 00"},
      {"true is written without its bit", with(UserState(), [](UserState& u) { u.Mute = true; }),
       "30 01"},
      {"nothing set", UserState(), ""},
      {"every singular field forced out with zero values",
       with(UserState(), [](UserState& u) { u.SetFields = 0x7FFFF; }),
       "08 00 10 00 1A 00 20 00 28 00 30 00 38 00 40 00 48 00 50 00 5A 00 62 00 6A 00 72 00 7A 00 "
       "82 01 00 8A 01 00 90 01 00 98 01 00"},
      {"two-byte tags of fields 16 to 19",
       with(UserState(),
            [](UserState& u) {
              // Field 16, length-delimited, has tag 16 << 3 | 2 = 130, which takes two varint
              // bytes: 82 01.
              u.CommentHash = Hex("AA");
              u.TextureHash = Hex("BB");
              u.PrioritySpeaker = true;
              u.Recording = true;
            }),
       "82 01 01 AA 8A 01 01 BB 90 01 01 98 01 01"},
      {"repeated fields, empty and zero elements included",
       with(UserState(),
            [](UserState& u) {
              // Empty strings and zero ids are still elements and appear on the wire, unlike zero
              // singular values.
              u.TemporaryAccessTokens = {"", "t"};
              u.ListeningChannelAdd = {0, 3};
              u.ListeningChannelRemove = {4};
            }),
       "A2 01 00 A2 01 01 74 A8 01 00 A8 01 03 B0 01 04"},
      {"volume adjustment of zero keeps its channel",
       with(UserState(), [](UserState& u) { u.ListeningVolumeAdjustment = {{0, 0.0f}}; }),
       "BA 01 02 08 00"},
      {"volume adjustment with a factor",
       with(UserState(), [](UserState& u) { u.ListeningVolumeAdjustment = {{7, 1.0f}, {1, -0.0f}}; }),
       "BA 01 07 08 07 15 00 00 80 3F BA 01 02 08 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarshalOf(c.state), Hex(c.want));
  }
}

TEST(UserStateUnmarshal, PresenceBits) {
  struct Case {
    const char* input;
    std::uint32_t set_fields;
    Error err;
  };
  // Each input is decoded into a fresh UserState, and the expected bits are the ones left after
  // the read, including when it fails partway.
  const Case cases[] = {
      {"08 05 48 00", UserStateSetSession | UserStateSetSelfMute, Error()},
      {"08 05", UserStateSetSession, Error()},
      {"1A 01 61 1A 01 62", UserStateSetName, Error()},
      {"08 00 10 00 1A 00 20 00 28 00 30 00 38 00 40 00 48 00 50 00 5A 00 62 00 6A 00 72 00 7A 00 "
       "82 01 00 8A 01 00 90 01 00 98 01 00",
       0x7FFFF, Error()},
      // The repeated fields and unknown ones set no bit.
      {"A2 01 00 A8 01 01 B0 01 02 BA 01 00 C0 01 01", 0, Error()},
      // A field that fails keeps its bit clear; the bits before it stay.
      {"08 05 1A 05 61", UserStateSetSession, wire::ErrBufferTooShort},
      {"08 05 48", UserStateSetSession, wire::ErrBufferTooShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    UserState u;
    EXPECT_EQ(u.Unmarshal(Hex(c.input)), c.err);
    EXPECT_EQ(u.SetFields, c.set_fields);
  }
}

TEST(UserStateUnmarshal, PresentFalseDiffersFromAbsent) {
  UserState present;
  // 48 00 is field 9 with value 0: SelfMute stays false, but its bit is set, unlike a payload that
  // leaves out field 9.
  ASSERT_EQ(present.Unmarshal(Hex("08 05 48 00")), Error());
  EXPECT_EQ(present.Session, 5u);
  EXPECT_FALSE(present.SelfMute);
  EXPECT_TRUE(present.Has(UserStateSetSelfMute));
  UserState absent;
  ASSERT_EQ(absent.Unmarshal(Hex("08 05")), Error());
  EXPECT_FALSE(absent.Has(UserStateSetSelfMute));
  EXPECT_TRUE(absent.Has(UserStateSetSession));
}

TEST(UserStateUnmarshal, StartsWithNoBitsAndKeepsTheLastName) {
  UserState u;
  // A stale Comment bit has to be cleared by Unmarshal even though field 14 is absent from the
  // payload.
  u.SetFields = UserStateSetComment;
  // Field 3 appears twice; the later value wins, and the bit is simply set again.
  ASSERT_EQ(u.Unmarshal(Hex("1A 01 61 1A 01 62")), Error());
  EXPECT_EQ(u.Name, "b");
  EXPECT_EQ(u.SetFields, UserStateSetName);
}

TEST(UserStateUnmarshal, VolumeAdjustmentIsDecodedForgivingly) {
  struct Case {
    const char* embedded;
    std::uint32_t channel;
    float adjustment;
  };
  // Each entry is wrapped in a field 23 of its own length and followed by Session 9, so every case
  // also shows the outer decode resuming after the entry.
  const Case cases[] = {
      {"08 07 15 00 00 80 3F", 7, 1.0f},
      {"08 07 15 00 00", 7, 0.0f},        // field 2 cut short: passed over
      {"15 08 07", 7, 0.0f},              // ...and the bytes left are read as tags
      {"08 07 1B 15 00 00 80 3F", 7, 0.0f},  // a group tag stops the entry
      {"08 07 18 09 15 00 00 00 40", 7, 2.0f},  // unknown fields are skipped
      {"08 80", 0, 0.0f},                 // a cut varint stops the entry
      {"", 0, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.embedded);
    Bytes embedded = Hex(c.embedded);
    Bytes payload = Hex("BA 01");
    // A one-byte length is enough here because every embedded string in the table is shorter than
    // 128 bytes.
    payload.push_back(static_cast<std::uint8_t>(embedded.size()));
    payload.insert(payload.end(), embedded.begin(), embedded.end());
    Bytes after = Hex("08 09");  // the outer decode goes on after the entry
    payload.insert(payload.end(), after.begin(), after.end());
    UserState u;
    // Unmarshal returns no error even for the malformed entries, because the error from the
    // entry's decode is not returned.
    ASSERT_EQ(u.Unmarshal(payload), Error());
    ASSERT_EQ(u.ListeningVolumeAdjustment.size(), 1u);
    EXPECT_EQ(u.ListeningVolumeAdjustment[0].ListeningChannel, c.channel);
    // Exact float comparison works because every expected value is exactly representable.
    EXPECT_EQ(u.ListeningVolumeAdjustment[0].Adjustment, c.adjustment);
    EXPECT_EQ(u.Session, 9u);
  }
}

TEST(UserStateUnmarshal, VolumeAdjustmentOuterLengthStillCounts) {
  UserState u;
  // Length 5 claims more than the two bytes that follow, so the outer bytes read fails before any
  // entry is appended.
  EXPECT_EQ(u.Unmarshal(Hex("BA 01 05 08 07")), wire::ErrBufferTooShort);
  EXPECT_TRUE(u.ListeningVolumeAdjustment.empty());
}

TEST(UserStateUnmarshal, EveryField) {
  UserState u;
  // Each of fields 1 to 22 occurs once; field 7 carries 00, a present false, which still sets its
  // bit, so SetFields comes out as 0x7FFFF.
  ASSERT_EQ(u.Unmarshal(Hex("08 05 10 06 1A 01 62 20 07 28 08 30 01 38 00 40 01 48 01 50 01 "
                            "5A 01 01 62 01 02 6A 01 69 72 01 63 7A 01 68 82 01 01 AA 8A 01 01 BB "
                            "90 01 01 98 01 01 A2 01 01 74 A8 01 03 B0 01 04")),
            Error());
  EXPECT_EQ(u.Session, 5u);
  EXPECT_EQ(u.Actor, 6u);
  EXPECT_EQ(u.Name, "b");
  EXPECT_EQ(u.UserID, 7u);
  EXPECT_EQ(u.ChannelID, 8u);
  EXPECT_TRUE(u.Mute);
  EXPECT_FALSE(u.Deaf);
  EXPECT_TRUE(u.Suppress);
  EXPECT_TRUE(u.SelfMute);
  EXPECT_TRUE(u.SelfDeaf);
  EXPECT_EQ(u.Texture, Hex("01"));
  EXPECT_EQ(u.PluginContext, Hex("02"));
  EXPECT_EQ(u.PluginIdentity, "i");
  EXPECT_EQ(u.Comment, "c");
  EXPECT_EQ(u.Hash, "h");
  EXPECT_EQ(u.CommentHash, Hex("AA"));
  EXPECT_EQ(u.TextureHash, Hex("BB"));
  EXPECT_TRUE(u.PrioritySpeaker);
  EXPECT_TRUE(u.Recording);
  EXPECT_EQ(u.TemporaryAccessTokens, std::vector<std::string>{"t"});
  EXPECT_EQ(u.ListeningChannelAdd, std::vector<std::uint32_t>{3});
  EXPECT_EQ(u.ListeningChannelRemove, std::vector<std::uint32_t>{4});
  EXPECT_EQ(u.SetFields, 0x7FFFFu);
}

TEST(ChannelStateUnmarshal, ParentPresence) {
  ChannelState root;
  // 08 00 is ChannelID 0 and field 2 is absent, so the root reads as having no parent.
  ASSERT_EQ(root.Unmarshal(Hex("08 00 1A 04 52 6F 6F 74")), Error());
  EXPECT_FALSE(root.HasParent);
  EXPECT_EQ(root.Parent, 0u);
  EXPECT_EQ(root.Name, "Root");

  ChannelState child;
  // 10 00 is a present Parent of 0: the same Parent value as the root, but HasParent is true.
  ASSERT_EQ(child.Unmarshal(Hex("08 03 10 00")), Error());
  EXPECT_TRUE(child.HasParent);
  EXPECT_EQ(child.Parent, 0u);

  ChannelState cut;
  // A lone tag with no value fails the read, so the HasParent assignment after it never runs.
  EXPECT_EQ(cut.Unmarshal(Hex("10")), wire::ErrBufferTooShort);
  EXPECT_FALSE(cut.HasParent) << "a parent that failed to read is not present";
}

TEST(ChannelStateUnmarshal, EveryField) {
  ChannelState c;
  // Position −3 arrives as a ten-byte varint (FD FF ... 01), and Links includes a zero element.
  ASSERT_EQ(c.Unmarshal(Hex("08 04 10 01 1A 01 4C 20 02 20 00 2A 01 64 30 05 38 06 40 01 "
                            "48 FD FF FF FF FF FF FF FF FF 01 52 02 00 01 58 0A 60 01 68 01")),
            Error());
  EXPECT_EQ(c.ChannelID, 4u);
  EXPECT_EQ(c.Parent, 1u);
  EXPECT_EQ(c.Name, "L");
  EXPECT_EQ(c.Links, (std::vector<std::uint32_t>{2, 0}));
  EXPECT_EQ(c.Description, "d");
  EXPECT_EQ(c.LinksAdd, std::vector<std::uint32_t>{5});
  EXPECT_EQ(c.LinksRemove, std::vector<std::uint32_t>{6});
  EXPECT_TRUE(c.Temporary);
  EXPECT_EQ(c.Position, -3);
  EXPECT_EQ(c.DescriptionHash, Hex("00 01"));
  EXPECT_EQ(c.MaxUsers, 10u);
  EXPECT_TRUE(c.IsEnterRestricted);
  EXPECT_TRUE(c.CanEnter);
  // 8087 is 8191, the thirteen low bits, minus 8, 32 and 64, the bits of fields 4, 6 and 7.
  EXPECT_EQ(c.SetFields, 8087u);  // every singular field; 4, 6 and 7 have no bit
}

// A changed channel comes with only the fields that changed: the bits say
// which, a zero value included, and a field that failed to read has none.
TEST(ChannelStateUnmarshal, PresenceBits) {
  // The last case has only repeated fields after ChannelID, and they add no bits.
  struct Case {
    const char* payload;
    std::uint32_t bits;
  } cases[] = {
      {"08 05", ChannelStateSetChannelID},
      {"08 05 2A 01 64", ChannelStateSetChannelID | ChannelStateSetDescription},
      {"08 05 1A 00 40 00", ChannelStateSetChannelID | ChannelStateSetName | ChannelStateSetTemporary},
      {"08 05 20 02 30 03 38 04", ChannelStateSetChannelID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ChannelState m;
    ASSERT_EQ(m.Unmarshal(Hex(c.payload)), Error());
    EXPECT_EQ(m.SetFields, c.bits);
  }
  ChannelState cut;
  // Name's length of 5 overruns the one byte left, so Name sets no bit while ChannelID keeps its
  // bit.
  EXPECT_EQ(cut.Unmarshal(Hex("08 05 1A 05 61")), wire::ErrBufferTooShort);
  EXPECT_EQ(cut.SetFields, ChannelStateSetChannelID);
}

TEST(ChannelRemoveUnmarshal, TheChannelAndNothingElse) {
  ChannelRemove r;
  ASSERT_EQ(r.Unmarshal(Hex("08 2A 12 01 78")), Error());  // field 2 is not ChannelRemove's: skipped
  EXPECT_EQ(r.ChannelID, 42u);
  ChannelRemove cut;
  // A tag without its varint value fails the read.
  EXPECT_EQ(cut.Unmarshal(Hex("08")), wire::ErrBufferTooShort);
}

TEST(ChannelStateMarshal, FollowsTheCommonRules) {
  ChannelState c;
  c.HasParent = true;  // Parent 0 is a zero value and is left out
  EXPECT_EQ(MarshalOf(c), Bytes());
  c.Parent = 2;
  c.Position = -1;
  // Parent 2 gives 10 02 and Position −1 gives a ten-byte varint; HasParent contributes nothing to
  // the output.
  EXPECT_EQ(MarshalOf(c), Hex("10 02 48 FF FF FF FF FF FF FF FF FF 01"));
}

TEST(TextMessageUnmarshal, TargetsAreReadUnpackedOnly) {
  TextMessage unpacked;
  // Each 18 xx pair is one field 3 entry, and each adds one channel id.
  ASSERT_EQ(unpacked.Unmarshal(Hex("08 02 18 01 18 02 2A 02 68 69")), Error());
  EXPECT_EQ(unpacked.Actor, 2u);
  EXPECT_EQ(unpacked.ChannelID, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(unpacked.Message, "hi");

  // Packed: the length 02 is taken as one channel id, then 01 is read as a
  // tag (field 0, wire type 1) whose eight-byte value is missing.
  TextMessage packed;
  EXPECT_EQ(packed.Unmarshal(Hex("1A 02 01 02")), wire::ErrBufferTooShort);
  EXPECT_EQ(packed.ChannelID, std::vector<std::uint32_t>{2});
}

TEST(TextMessageUnmarshal, AllTargetLists) {
  TextMessage t;
  // 18 00 shows that a zero target is still recorded as an element.
  ASSERT_EQ(t.Unmarshal(Hex("10 03 10 04 18 00 20 05")), Error());
  EXPECT_EQ(t.Session, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(t.ChannelID, std::vector<std::uint32_t>{0});
  EXPECT_EQ(t.TreeID, std::vector<std::uint32_t>{5});
}

TEST(PhotoSharedUnmarshal, AllFourFieldsAndUnknownOnesSkipped) {
  PhotoShared p;
  // 28 01 (field 5 as a varint) and 2D 00 00 00 00 (field 5 as fixed32) are unknown here and are
  // skipped by wire type between the known fields.
  ASSERT_EQ(p.Unmarshal(Hex("0A 02 70 31 28 01 10 0C 1A 01 63 2D 00 00 00 00 22 03 75 72 6C")),
            Error());
  EXPECT_EQ(p.ID, "p1");
  EXPECT_EQ(p.SenderSession, 12u);
  EXPECT_EQ(p.SenderName, "c");
  EXPECT_EQ(p.URL, "url");
}

TEST(UserRemoveUnmarshal, AllFields) {
  UserRemove r;
  // 1A 03 carries the reason "bye" and 20 01 sets Ban.
  ASSERT_EQ(r.Unmarshal(Hex("08 03 10 01 1A 03 62 79 65 20 01")), Error());
  EXPECT_EQ(r.Session, 3u);
  EXPECT_EQ(r.Actor, 1u);
  EXPECT_EQ(r.Reason, "bye");
  EXPECT_TRUE(r.Ban);
}

}  // namespace
}  // namespace mumble::protocol::messages
