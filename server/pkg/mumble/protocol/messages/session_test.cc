/*
 * Checks the session records against hand-built protobuf bytes: one table encodes records and
 * compares the exact output, and the tests for each record decode crafted payloads. Encoding
 * leaves out zero-valued singular fields and writes fields in number order, whatever order they
 * were set in. Decoding reads a known field by its own kind whatever wire type its tag announces,
 * lets the last value win, and keeps fields decoded before an error.
 */
#include "server/pkg/mumble/protocol/messages/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "server/pkg/mumble/protocol/internal/testing.h"
#include "server/pkg/mumble/protocol/wire/wire.h"

namespace mumble::protocol::messages {
namespace {

using internal::Hex;
using Bytes = std::vector<std::uint8_t>;

// Encodes m into a fresh buffer and records a test failure when Marshal returns an error; the
// bytes are returned either way.
Bytes MarshalOf(const Message& m) {
  Bytes out;
  EXPECT_EQ(m.Marshal(&out), Error());
  return out;
}

TEST(SessionMarshal, ByteLevelResults) {
  struct Case {
    const char* name;
    std::function<Bytes()> encode;
    const char* want;
  };
  const Case cases[] = {
      {"Version with only CryptoModes",
       [] {
         Version v;
         // Only field 6 is non-zero, so the output is just its tag 0x30 (6 << 3, varint) and the
         // value 7.
         v.CryptoModes = 7;
         return MarshalOf(v);
       },
       "30 07"},
      {"Version as the client sends it",
       [] {
         Version v;
         v.Release = "k";
         v.OS = "L";
         v.OSVersion = "6";
         v.CryptoModes = 7;
         return MarshalOf(v);
       },
       "12 01 6B 1A 01 4C 22 01 36 30 07"},
      {"Version numbers",
       [] {
         Version v;
         // 0x10500 in base-128 digits from the low end is 0x00, 0x0A, 0x04, written as 80 8A 04
         // with continuation bits.
         v.VersionV1 = 0x10500;
         v.VersionV2 = 0x0001000500000000;
         return MarshalOf(v);
       },
       "08 80 8A 04 28 80 80 80 80 D0 80 40"},
      {"Authenticate username and Opus",
       [] {
         Authenticate a;
         a.Username = "abc";
         a.Opus = true;
         return MarshalOf(a);
       },
       "0A 03 61 62 63 28 01"},
      {"Authenticate empty token and ClientType -1",
       [] {
         Authenticate a;
         // An empty token is still written as a zero-length string (1A 00), and -1 as i32 is
         // sign-extended to 64 bits, hence nine FF bytes and then 01.
         a.Tokens = {""};
         a.ClientType = -1;
         return MarshalOf(a);
       },
       "1A 00 30 FF FF FF FF FF FF FF FF FF 01"},
      {"Authenticate every CELT version, zero included",
       [] {
         Authenticate a;
         // Each repeated element is written, zero included; -2147483637 is 0x8000000B as 32 bits
         // and takes ten bytes once sign-extended.
         a.CeltVersions = {-2147483637, 0};
         return MarshalOf(a);
       },
       "20 8B 80 80 80 F8 FF FF FF FF 01 20 00"},
      {"Ping timestamp",
       [] {
         Ping p;
         p.Timestamp = 1;
         return MarshalOf(p);
       },
       "08 01"},
      {"Ping timestamp and UDPPingAvg",
       [] {
         Ping p;
         p.Timestamp = 1;
         // Field 8 is a fixed32 (tag 0x45 = 8 << 3 | 5) holding 1.0f little-endian.
         p.UDPPingAvg = 1.0f;
         return MarshalOf(p);
       },
       "08 01 45 00 00 80 3F"},
      {"Ping negative zero is left out",
       [] {
         Ping p;
         // -0.0f compares equal to zero, so the field is dropped and the record encodes to
         // nothing.
         p.UDPPingAvg = -0.0f;
         return MarshalOf(p);
       },
       ""},
      {"Ping NaN is written",
       [] {
         Ping p;
         // NaN compares unequal to zero, so field 11 (tag 0x5D) is written with its bits.
         p.TCPPingVar = std::numeric_limits<float>::quiet_NaN();
         return MarshalOf(p);
       },
       "5D 00 00 C0 7F"},
      {"Ping counters in field order",
       [] {
         Ping p;
         // Set out of order, yet Good (field 2, tag 0x10) comes before TCPPackets (field 7, tag
         // 0x38).
         p.TCPPackets = 2;
         p.Good = 1;
         return MarshalOf(p);
       },
       "10 01 38 02"},
      {"Reject",
       [] {
         Reject r;
         r.Type = RejectWrongServerPW;
         r.Reason = "hi";
         return MarshalOf(r);
       },
       "08 04 12 02 68 69"},
      {"ServerConfig bools",
       [] {
         ServerConfig c;
         c.AllowHTML = true;
         c.RecordingAllowed = true;
         return MarshalOf(c);
       },
       "18 01 38 01"},
      {"PermissionDenied",
       [] {
         PermissionDenied p;
         p.Session = 3;
         p.Type = DenyChannelFull;
         p.Name = "x";
         return MarshalOf(p);
       },
       "18 03 28 09 32 01 78"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), Hex(c.want));
  }
}

TEST(RejectUnmarshal, Table) {
  struct Case {
    const char* input;
    std::uint32_t type;
    const char* reason;
    Error err;
  };
  // Each case checks what the decode leaves in the record as well as its error, so values kept
  // after a fault are covered too.
  const Case cases[] = {
      {"08 04 12 02 68 69", 4, "hi", Error()},
      // The wire type of a known field is not checked: field 2 announced as
      // a varint is still read as a string.
      {"10 01 41", 0, "A", Error()},
      {"08 4D", 77, "", Error()},  // numbers outside the list are kept
      {"08 04 12 01 61 12 01 62", 4, "b", Error()},  // the last value wins
      {"08 04 1B", 4, "", wire::ErrInvalidTag},      // field 3, wire type 3
      {"08 04 12 05 68 69", 4, "", wire::ErrBufferTooShort},  // runs past the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Reject r;
    EXPECT_EQ(r.Unmarshal(Hex(c.input)), c.err);
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Reason, c.reason);
  }
}

TEST(ServerSyncUnmarshal, NumberKinds) {
  ServerSync s;
  // 2^32 + 5 keeps its low 32 bits; Permissions keeps all 64.
  ASSERT_EQ(s.Unmarshal(Hex("08 85 80 80 80 10 20 FF FF FF FF FF FF FF FF FF 01")), Error());
  // 85 80 80 80 10 decodes to 5 + (16 << 28), that is 2^32 + 5.
  EXPECT_EQ(s.Session, 5u);
  EXPECT_EQ(s.Permissions, std::numeric_limits<std::uint64_t>::max());

  ServerSync t;
  // Tag 0A is field 1 with wire type 2, yet the following 05 is still read as the varint value.
  ASSERT_EQ(t.Unmarshal(Hex("0A 05")), Error()) << "field 1 announced length-delimited";
  EXPECT_EQ(t.Session, 5u);
}

TEST(ServerConfigUnmarshal, AnyNonZeroIsTrue) {
  ServerConfig c;
  // 18 02 sets AllowHTML from the value 2; the second varint is 2^63, written as nine 80 bytes and
  // a final 01.
  ASSERT_EQ(c.Unmarshal(Hex("18 02 38 80 80 80 80 80 80 80 80 80 01")), Error());
  EXPECT_TRUE(c.AllowHTML);
  EXPECT_TRUE(c.RecordingAllowed) << "only bit 63 set";
  ServerConfig d;
  ASSERT_EQ(d.Unmarshal(Hex("18 01 18 00")), Error());
  EXPECT_FALSE(d.AllowHTML) << "the last value wins";
}

TEST(AuthenticateUnmarshal, RepeatedAndSignedFields) {
  Authenticate a;
  // Two tokens, two CELT versions (0xFFFFFFFF and 2^32 + 5), and a ClientType from a ten-byte
  // varint that is -2 as 64 bits.
  ASSERT_EQ(a.Unmarshal(Hex("1A 01 61 1A 00 20 FF FF FF FF 0F 20 85 80 80 80 10 30 FE FF FF FF FF FF "
                            "FF FF FF 01")),
            Error());
  EXPECT_EQ(a.Tokens, (std::vector<std::string>{"a", ""}));
  // 0xFFFFFFFF is -1 as a 32-bit value; 2^32 + 5 keeps its low 32 bits.
  EXPECT_EQ(a.CeltVersions, (std::vector<std::int32_t>{-1, 5}));
  EXPECT_EQ(a.ClientType, -2);
}

TEST(PingUnmarshal, FloatsAreFourBytesWhateverTheWireType) {
  Ping p;
  // Field 8 announced as a varint (tag 40) is still read as four bytes.
  ASSERT_EQ(p.Unmarshal(Hex("40 00 00 80 3F 4D 00 00 00 80")), Error());
  EXPECT_EQ(p.UDPPingAvg, 1.0f);
  EXPECT_TRUE(std::signbit(p.UDPPingVar)) << "-0.0 is decoded as it is";
  Ping q;
  // Field 8 as fixed32 with only three of its four bytes left.
  EXPECT_EQ(q.Unmarshal(Hex("08 01 45 00 00 80")), wire::ErrBufferTooShort);
  EXPECT_EQ(q.Timestamp, 1u) << "fields before the fault stay";
}

TEST(PermissionDeniedUnmarshal, AllFields) {
  PermissionDenied p;
  ASSERT_EQ(p.Unmarshal(Hex("08 08 10 03 18 09 22 01 72 28 63 32 01 6E")), Error());
  EXPECT_EQ(p.Permission, 8u);
  EXPECT_EQ(p.ChannelID, 3u);
  EXPECT_EQ(p.Session, 9u);
  EXPECT_EQ(p.Reason, "r");
  EXPECT_EQ(p.Type, 99u) << "numbers outside the list are kept";
  EXPECT_EQ(p.Name, "n");
}

}  // namespace
}  // namespace mumble::protocol::messages
