/*
 * Checks the voice packet layout and the varint codec against hand-worked bytes, each table case
 * under SCOPED_TRACE so a failure names it. The packet tests fix the header bits, the masking of
 * codec and target, the 13-bit length and the end-of-transmission flag. One table, kRoundTrip,
 * drives both EncodeVarint and DecodeVarint. Further tests cover cut-off input, long F8 runs, the
 * most negative value, and buffers too short for a form, which must end the process.
 */
#include "server/pkg/mumble/audio/audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace mumble::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;

// The header is codec << 5 | target. Opus (4) gives 0x80; target 30 adds 0x1E for 0x9E; codec 9
// and target 33 mask to 1 and 1, giving 0x21. Sequence 300 (0x12C) takes the two-byte form 0x81
// 0x2C.
TEST(BuildPacket, Layout) {
  const Bytes three = {0xAA, 0xBB, 0xCC};
  struct Case {
    const char* name;
    std::uint8_t codec, target;
    std::int64_t sequence;
    Bytes want;
  } cases[] = {
      {"opus normal talking", CodecOpus, 0, 0, {0x80, 0x00, 0x03, 0xAA, 0xBB, 0xCC}},
      {"opus echo test", CodecOpus, EchoTestVoiceTarget, 0, {0x9E, 0x00, 0x03, 0xAA, 0xBB, 0xCC}},
      {"codec and target masked", 9, 33, 0, {0x21, 0x00, 0x03, 0xAA, 0xBB, 0xCC}},
      {"two-byte sequence", CodecOpus, 0, 300, {0x80, 0x81, 0x2C, 0x03, 0xAA, 0xBB, 0xCC}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(BuildPacket(c.codec, c.target, c.sequence, three), ElementsAreArray(c.want));
  }
}

// Type 1 goes through the same builder: 1 << 5 is 0x20, then sequence 0, length 1 and the single
// zero byte.
TEST(BuildPacket, UdpPing) {
  const std::uint8_t zero[] = {0};
  EXPECT_THAT(BuildPacket(1, 0, 0, zero), ElementsAreArray({0x20, 0x00, 0x01, 0x00}));
}

// Sequence 7 takes one byte, so the length varint starts at offset 2. 4000 is 0xFA0, written 0x8F
// 0xA0; 8192 and 8197 AND 0x1FFF give 0 and 5.
TEST(BuildPacket, LengthField) {
  struct Case {
    std::size_t size;
    Bytes lengthVarint;
  } cases[] = {
      {0, {0x00}},
      {300, {0x81, 0x2C}},
      {4000, {0x8F, 0xA0}},
      // only the low 13 bits are announced: the end-of-transmission flag never appears
      {8192, {0x00}},
      {8192 + 5, {0x05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes payload(c.size, 0x5A);
    const Bytes packet = BuildPacket(CodecOpus, 0, 7, payload);
    ASSERT_EQ(packet.size(), 2 + c.lengthVarint.size() + c.size);
    EXPECT_EQ(Bytes(packet.begin() + 2, packet.begin() + 2 + c.lengthVarint.size()), c.lengthVarint);
    EXPECT_EQ(Bytes(packet.end() - c.size, packet.end()), payload);
  }
}

// The last packet of a burst: bit 0x2000 beside the low 13 bits of the
// length, in the varint's two-byte form; decoding the length back ignores it.
TEST(BuildPacket, LastOfABurstCarriesTheEndOfTransmissionFlag) {
  struct Case {
    std::size_t size;
    Bytes lengthVarint;
  } cases[] = {
      {0, {0xA0, 0x00}},
      {60, {0xA0, 0x3C}},
      {4000, {0xAF, 0xA0}},
      {8192 + 5, {0xA0, 0x05}},
  };
  // The flag ORed onto a length below 0x2000 stays under 0x3FFF, hence the two-byte form: 60
  // becomes 0x203C, written A0 3C, and 8197 first masks to 5, giving A0 05.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes payload(c.size, 0x5A);
    const Bytes packet = BuildPacket(CodecOpus, 0, 7, payload, true);
    ASSERT_EQ(packet.size(), 2 + c.lengthVarint.size() + c.size);
    EXPECT_EQ(Bytes(packet.begin() + 2, packet.begin() + 4), c.lengthVarint);
    std::int64_t length = 0;
    ASSERT_EQ(DecodeVarint(std::span(packet).subspan(2), &length), 2u);
    EXPECT_EQ(length & 0x1FFF, static_cast<std::int64_t>(c.size & 0x1FFF));
    EXPECT_EQ(length & EndOfTransmissionFlag, EndOfTransmissionFlag);
    EXPECT_EQ(BuildPacket(CodecOpus, 0, 7, payload, false), BuildPacket(CodecOpus, 0, 7, payload));
  }
}

// min + 1 needs the longest sequence, an F8 prefix plus nine bytes, which is MaxVarintLen. Header,
// sequence, a one-byte length and 60 bytes still stay within the reserved size, so capacity must
// equal what was reserved.
TEST(BuildPacket, NeverGrowsPastItsFirstAllocation) {
  const Bytes payload(60, 1);
  const Bytes packet = BuildPacket(CodecOpus, 0, std::numeric_limits<std::int64_t>::min() + 1, payload);
  EXPECT_EQ(packet.capacity(), payload.size() + 1 + 2 * MaxVarintLen);
}

// Encodings that read back to the same value with the same count.
struct VarintCase {
  std::int64_t value;
  Bytes bytes;
};

// Covers both ends of every form, plus 0x80000000 for the nine-byte choice and negatives for the
// F8 prefix around a magnitude.
const VarintCase kRoundTrip[] = {
    {0, {0x00}},
    {0x7F, {0x7F}},
    {0x80, {0x80, 0x80}},
    {0x3FFF, {0xBF, 0xFF}},
    {0x4000, {0xC0, 0x40, 0x00}},
    {0x1FFFFF, {0xDF, 0xFF, 0xFF}},
    {0x200000, {0xE0, 0x20, 0x00, 0x00}},
    {0xFFFFFFF, {0xEF, 0xFF, 0xFF, 0xFF}},
    {0x10000000, {0xF0, 0x10, 0x00, 0x00, 0x00}},
    {0x7FFFFFFF, {0xF0, 0x7F, 0xFF, 0xFF, 0xFF}},
    {0x80000000, {0xF4, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}},
    {std::numeric_limits<std::int64_t>::max(), {0xF4, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {-1, {0xFC}},
    {-2, {0xFD}},
    {-3, {0xFE}},
    {-4, {0xFF}},
    {-5, {0xF8, 0x05}},
    {-300, {0xF8, 0x81, 0x2C}},
    {-0x80000000LL, {0xF8, 0xF4, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}},
    {std::numeric_limits<std::int64_t>::min() + 1, {0xF8, 0xF4, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(Varint, EncodeWritesDocumentedBytes) {
  for (const VarintCase& c : kRoundTrip) {
    SCOPED_TRACE(c.value);
    // Two spare bytes prefilled with 0xEE keep buf[n] in bounds even for a ten-byte encoding, and
    // reveal any byte written past the returned count.
    std::uint8_t buf[MaxVarintLen + 2];
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    const std::size_t n = EncodeVarint(buf, c.value);
    EXPECT_THAT(Bytes(buf, buf + n), ElementsAreArray(c.bytes));
    EXPECT_EQ(buf[n], 0xEE) << "wrote past its count";
  }
}

TEST(Varint, DecodeReadsBackWithSameCount) {
  for (const VarintCase& c : kRoundTrip) {
    SCOPED_TRACE(c.value);
    Bytes input = c.bytes;
    input.push_back(0x42);  // trailing bytes are not consumed
    std::int64_t v = 12345;
    EXPECT_EQ(DecodeVarint(input, &v), c.bytes.size());
    EXPECT_EQ(v, c.value);
  }
}

// These are forms the encoder never writes but the decoder accepts, plus cut-off input, which must
// return 0 with the value reset. F8 FC: FC is -1, and the F8 prefix negates it to 1, count 2.
TEST(Varint, DecodeForms) {
  const Bytes ff8(8, 0xFF);
  struct Case {
    const char* name;
    Bytes input;
    std::int64_t value;
    std::size_t count;
  } cases[] = {
      {"five-byte form is zero-extended", {0xF0, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF, 5},
      {"five-byte form ignores low bits of the first byte", {0xF3, 0x00, 0x00, 0x00, 0x2A}, 42, 5},
      {"nine-byte form is signed", {0xF4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1, 9},
      {"mumble's own five-byte form of 0x80000000", {0xF0, 0x80, 0x00, 0x00, 0x00}, 0x80000000, 5},
      {"F8 negates whatever follows", {0xF8, 0xFC}, 1, 2},
      {"F9 is an F8 prefix too", {0xF9, 0x05}, -5, 2},
      {"double negation", {0xF8, 0xF8, 0x05}, 5, 3},
      {"empty", {}, 0, 0},
      {"cut two-byte form", {0x81}, 0, 0},
      {"cut three-byte form", {0xC0, 0x01}, 0, 0},
      {"cut four-byte form", {0xE0, 0x01, 0x02}, 0, 0},
      {"cut five-byte form", {0xF0, 0x00, 0x00}, 0, 0},
      {"cut nine-byte form", {0xF4, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
      {"F8 alone", {0xF8}, 0, 0},
      {"F8 before a cut form", {0xF8, 0x81}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t v = 12345;
    EXPECT_EQ(DecodeVarint(c.input, &v), c.count);
    EXPECT_EQ(v, c.value);
  }
}

// 2^20 prefixes with nothing after them leave an empty inner span, so the count is 0. One more
// byte makes the prefix count even and the value 7.
TEST(Varint, LongF8RunsNeitherRecurseNorFail) {
  Bytes input(1 << 20, 0xF8);  // deep enough to overflow a recursive decoder
  std::int64_t v = 1;
  EXPECT_EQ(DecodeVarint(input, &v), 0u);
  EXPECT_EQ(v, 0);
  input.push_back(0x07);
  EXPECT_EQ(DecodeVarint(input, &v), input.size());
  EXPECT_EQ(v, 7);  // an even number of negations
}

// An empty span returns before writing anything, even for -5. One byte takes only the F8 prefix of
// -5. 0x3FFF exactly fills two bytes.
TEST(Varint, EncodeIntoShortBuffers) {
  std::uint8_t one[1] = {0xEE};
  EXPECT_EQ(EncodeVarint(std::span<std::uint8_t>(), 5), 0u);
  EXPECT_EQ(EncodeVarint(std::span<std::uint8_t>(), -5), 0u);
  EXPECT_EQ(EncodeVarint(one, -5), 1u);
  EXPECT_EQ(one[0], 0xF8);
  std::uint8_t two[2];
  EXPECT_EQ(EncodeVarint(two, 0x3FFF), 2u);
}

// kMin negated in unsigned arithmetic is still kMin, so every pass writes F8 until the buffer
// ends. Ten F8 bytes then decode as prefixes with no inner varint, count 0.
TEST(Varint, MostNegativeValueFillsTheBuffer) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (std::size_t len : {1u, 2u, 10u, 17u}) {
    SCOPED_TRACE(len);
    Bytes buf(len, 0);
    EXPECT_EQ(EncodeVarint(buf, kMin), len);
    EXPECT_EQ(buf, Bytes(len, 0xF8));
  }
  // and a decoder never gets a value back from it
  std::int64_t v = 1;
  EXPECT_EQ(DecodeVarint(Bytes(10, 0xF8), &v), 0u);
}

// 0x80 needs two bytes and 0x10000000 five, so one and four are short. For -300 the F8 fits, but
// 0x81 0x2C after it does not.
TEST(VarintDeathTest, BufferTooShortForTheFormEndsTheProgram) {
  std::uint8_t one[1];
  std::uint8_t four[4];
  std::uint8_t two[2];
  EXPECT_DEATH(EncodeVarint(one, 0x80), "audio: buffer too short for varint");
  EXPECT_DEATH(EncodeVarint(four, 0x10000000), "audio: buffer too short for varint");
  // the F8 prefix fits, the magnitude after it does not
  EXPECT_DEATH(EncodeVarint(two, -300), "audio: buffer too short for varint");
}

}  // namespace
}  // namespace mumble::audio
