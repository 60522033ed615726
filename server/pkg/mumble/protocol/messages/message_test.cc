// The rules every record shares, checked on every record type.
#include <gtest/gtest.h>

#include <vector>

#include "server/pkg/mumble/protocol/internal/testing.h"
#include "server/pkg/mumble/protocol/messages/messages.h"
#include "server/pkg/mumble/protocol/wire/wire.h"

namespace mumble::protocol::messages {
namespace {

using internal::Hex;
using Bytes = std::vector<std::uint8_t>;

// A record with every member set to something non-zero, so a field that an
// encoder forgets or a decoder misplaces shows up in the round trip.
template <typename T>
T Sample();

// Sets both version fields, and VersionV2 has bits above the low 32, so reading field 5 as 32-bit
// would fail the round trip.
template <>
Version Sample() {
  Version v;
  v.VersionV1 = 0x10500;
  v.Release = "1.5.0";
  v.OS = "Linux";
  v.OSVersion = "6.1";
  v.VersionV2 = 0x0001000500000000;
  v.CryptoModes = 7;
  return v;
}

// The empty middle token shows that repeated strings keep empty elements. The negative values show
// that sign-extended varints narrow back to the same i32.
template <>
Authenticate Sample() {
  Authenticate a;
  a.Username = "alice";
  a.Password = "secret";
  a.Tokens = {"t1", "", "t3"};
  a.CeltVersions = {-2147483637, 0, 7};
  a.Opus = true;
  a.ClientType = -1;
  return a;
}

// Negative, very small and near-maximum floats go through the fixed32 path.
template <>
Ping Sample() {
  Ping p;
  p.Timestamp = 1700000000123;
  p.Good = 1;
  p.Late = 2;
  p.Lost = 3;
  p.Resync = 4;
  p.UDPPackets = 5;
  p.TCPPackets = 6;
  p.UDPPingAvg = 1.5f;
  p.UDPPingVar = -2.25f;
  p.TCPPingAvg = 1e-30f;
  p.TCPPingVar = 3e38f;
  return p;
}

// 77 has no named enumerator; the round trip shows EnumU32 keeps any number.
template <>
Reject Sample() {
  Reject r;
  r.Type = static_cast<RejectType>(77);
  r.Reason = "no";
  return r;
}

// Permissions needs more than 32 bits, so the round trip shows field 4 is read as 64-bit.
template <>
ServerSync Sample() {
  ServerSync s;
  s.Session = 42;
  s.MaxBandwidth = 72000;
  s.WelcomeText = "<b>hi</b>";
  s.Permissions = 0xFFFFFFFFFFull;
  return s;
}

template <>
ServerConfig Sample() {
  ServerConfig c;
  c.MaxBandwidth = 1;
  c.WelcomeText = "w";
  c.AllowHTML = true;
  c.MessageLength = 5000;
  c.ImageMessageLength = 131072;
  c.MaxUsers = 100;
  c.RecordingAllowed = true;
  return c;
}

template <>
PermissionDenied Sample() {
  PermissionDenied p;
  p.Permission = 8;
  p.ChannelID = 3;
  p.Session = 9;
  p.Reason = "r";
  p.Type = DenyUserListenerLimit;
  p.Name = "n";
  return p;
}

// Links starts with 0, which must still be written because repeated fields never drop zero
// elements.
template <>
ChannelState Sample() {
  ChannelState c;
  c.ChannelID = 4;
  c.Parent = 1;
  c.HasParent = true;
  c.Name = "Lobby";
  c.Links = {0, 2};
  c.Description = "d";
  c.LinksAdd = {5};
  c.LinksRemove = {6, 7};
  c.Temporary = true;
  c.Position = -3;
  c.DescriptionHash = Hex("00 01 02");
  c.MaxUsers = 10;
  c.IsEnterRestricted = true;
  c.CanEnter = true;
  c.SetFields = 8087;  // every singular field, as decoding sets them
  return c;
}

template <>
ChannelRemove Sample() {
  ChannelRemove c;
  c.ChannelID = 9;
  return c;
}

// Deaf is false yet marked present, which tests UserState's presence rule. The first volume
// adjustment pairs channel 0 with 0.0f to show an all-zero entry survives.
template <>
UserState Sample() {
  UserState u;
  u.Session = 5;
  u.Actor = 6;
  u.Name = "bob";
  u.UserID = 7;
  u.ChannelID = 8;
  u.Mute = true;
  u.Deaf = false;  // present with false
  u.Suppress = true;
  u.SelfMute = true;
  u.SelfDeaf = true;
  u.Texture = Hex("89 50 4E 47");
  u.PluginContext = Hex("01");
  u.PluginIdentity = "id";
  u.Comment = "c";
  u.Hash = "0123456789abcdef0123456789abcdef01234567";
  u.CommentHash = Hex("AA");
  u.TextureHash = Hex("BB");
  u.PrioritySpeaker = true;
  u.Recording = true;
  u.TemporaryAccessTokens = {"", "x"};
  u.ListeningChannelAdd = {0, 1};
  u.ListeningChannelRemove = {2};
  u.ListeningVolumeAdjustment = {{0, 0.0f}, {7, 1.0f}, {9, -0.5f}};
  u.SetFields = 0x7FFFF;  // all nineteen singular fields present
  return u;
}

template <>
UserRemove Sample() {
  UserRemove r;
  r.Session = 3;
  r.Actor = 1;
  r.Reason = "bye";
  r.Ban = true;
  return r;
}

// A repeated ChannelID holding only 0 must still produce one element.
template <>
TextMessage Sample() {
  TextMessage t;
  t.Actor = 2;
  t.Session = {3, 4};
  t.ChannelID = {0};
  t.TreeID = {5};
  t.Message = "hello";
  return t;
}

template <>
PhotoShared Sample() {
  PhotoShared p;
  p.ID = "p1";
  p.SenderSession = 12;
  p.SenderName = "carol";
  p.URL = "https://example.invalid/p1.jpg";
  return p;
}

// Distinct fill bytes let the round trip tell the three CryptSetup fields apart.
template <>
CryptSetup Sample() {
  CryptSetup c;
  c.Key = Bytes(16, 0x01);
  c.ClientNonce = Bytes(16, 0x02);
  c.ServerNonce = Bytes(16, 0x03);
  return c;
}

// Empty fixture; TYPED_TEST_SUITE instantiates it once for each record type in Records.
template <typename T>
class EveryRecord : public ::testing::Test {};

using Records =
    ::testing::Types<Version, Authenticate, Ping, Reject, ServerSync, ServerConfig, PermissionDenied, ChannelState,
                     ChannelRemove, UserState, UserRemove, TextMessage, PhotoShared, CryptSetup>;
TYPED_TEST_SUITE(EveryRecord, Records);

TYPED_TEST(EveryRecord, ZeroRecordEncodesToNothingAndEmptyPayloadDecodesToZero) {
  // Pre-filled so the test shows that Marshal clears out rather than appending to it.
  Bytes out = {1, 2, 3};  // Marshal replaces what is there
  ASSERT_EQ(TypeParam().Marshal(&out), Error());
  EXPECT_TRUE(out.empty());
  TypeParam r;
  // An empty span decodes without error to a record equal to the default.
  ASSERT_EQ(r.Unmarshal({}), Error());
  EXPECT_EQ(r, TypeParam());
}

TYPED_TEST(EveryRecord, SampleRoundTrips) {
  const TypeParam sample = Sample<TypeParam>();
  // Guards against a sample equal to the default, which would make the round trip prove nothing.
  ASSERT_NE(sample, TypeParam());
  Bytes payload;
  ASSERT_EQ(sample.Marshal(&payload), Error());
  TypeParam back;
  ASSERT_EQ(back.Unmarshal(payload), Error());
  EXPECT_EQ(back, sample);
}

TYPED_TEST(EveryRecord, UnknownFieldsOfEverySupportedWireTypeAreSkipped) {
  const TypeParam sample = Sample<TypeParam>();
  Bytes payload;
  ASSERT_EQ(sample.Marshal(&payload), Error());
  // Field 99 as varint, fixed64, length-delimited and fixed32, and field 0,
  // before and between the real fields.
  Bytes unknown = Hex("98 06 AC 02  99 06 01 02 03 04 05 06 07 08  9A 06 02 61 62  9D 06 01 02 03 04"
                      "  00 05");
  // The same unknown block sits both before and after the real payload, so skipping must resume
  // correctly at the start and at the end.
  Bytes input = unknown;
  input.insert(input.end(), payload.begin(), payload.end());
  input.insert(input.end(), unknown.begin(), unknown.end());
  TypeParam back;
  ASSERT_EQ(back.Unmarshal(input), Error());
  EXPECT_EQ(back, sample);
}

// Each tag names a wire type that cannot be skipped, and decoding must report ErrInvalidTag rather
// than read or skip past it.
TYPED_TEST(EveryRecord, UnknownFieldOfUnsupportedWireTypeFails) {
  for (const char* tag : {"9B 06", "9C 06", "9E 06", "9F 06"}) {  // field 99, types 3 4 6 7
    SCOPED_TRACE(tag);
    TypeParam r;
    EXPECT_EQ(r.Unmarshal(Hex(tag)), wire::ErrInvalidTag);
  }
}

TYPED_TEST(EveryRecord, PrefixDecodesExactlyWhenItEndsBetweenFields) {
  Bytes payload;
  ASSERT_EQ(Sample<TypeParam>().Marshal(&payload), Error());
  // Indexed by byte offset, with one extra slot for the end; only offsets where a field starts are
  // set.
  std::vector<bool> boundary(payload.size() + 1, false);
  for (std::size_t at = 0; at < payload.size();) {
    boundary[at] = true;
    std::uint64_t field = 0;
    wire::WireType type = wire::WireVarint;
    std::size_t tag = 0;
    std::size_t value = 0;
    // ReadTag gives the tag's length and SkipField the value's, so at moves to the next field's
    // start.
    ASSERT_EQ(wire::ReadTag(std::span(payload).subspan(at), &field, &type, &tag), Error());
    ASSERT_EQ(wire::SkipField(std::span(payload).subspan(at + tag), type, &value), Error());
    at += tag + value;
  }
  // A prefix that ends on a field boundary is a shorter valid payload and must decode. Any other
  // cut must fail with ErrBufferTooShort.
  for (std::size_t cut = 1; cut < payload.size(); ++cut) {
    SCOPED_TRACE(cut);
    TypeParam r;
    EXPECT_EQ(r.Unmarshal(std::span(payload).first(cut)),
              boundary[cut] ? Error() : wire::ErrBufferTooShort);
  }
}

TYPED_TEST(EveryRecord, BadTagsFail) {
  TypeParam r;
  EXPECT_EQ(r.Unmarshal(Hex("08")), wire::ErrBufferTooShort) << "field 1 without its value";
  EXPECT_EQ(r.Unmarshal(Hex("80")), wire::ErrBufferTooShort) << "tag cut short";
  // An overlong tag is reported as invalid, not as too short.
  EXPECT_EQ(r.Unmarshal(Hex("FF FF FF FF FF FF FF FF FF FF FF")), wire::ErrInvalidTag);
}

}  // namespace
}  // namespace mumble::protocol::messages
