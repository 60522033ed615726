/*
 * Checks every reader and writer of the wire codec against expected bytes written as hex text and
 * turned into byte vectors by Hex. Most readers are driven by tables of cases that give the input,
 * the value expected, the bytes used and the error. Outputs start at sentinel values, so a reader
 * that changes them on error is caught. Writers append after a leading 0xEE byte, which shows they
 * add to the buffer and keep what is there. One round-trip test ties AppendVarint to ReadVarint at
 * each varint length boundary.
 */
#include "server/pkg/mumble/protocol/wire/wire.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "server/pkg/mumble/protocol/internal/testing.h"

namespace mumble::protocol::wire {
namespace {

using internal::Hex;
using Bytes = std::vector<std::uint8_t>;

// All 64 bits set; its varint is nine FF bytes followed by 01.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// value and used are checked only when err is empty; error cases list 0 for both.
struct VarintCase {
  const char* input;
  std::uint64_t value;
  std::size_t used;
  Error err;
};

TEST(ReadVarint, Table) {
  // Ten bytes that all carry the continuation bit split two ways: the input ending there is
  // ErrBufferTooShort, and any further byte makes it ErrInvalidTag.
  const VarintCase cases[] = {
      {"00", 0, 1, Error()},
      {"7F", 127, 1, Error()},
      {"80 01", 128, 2, Error()},
      {"AC 02", 300, 2, Error()},
      {"05 FF FF", 5, 1, Error()},  // stops at the first byte below 0x80
      {"FF FF FF FF FF FF FF FF FF 01", kMax64, 10, Error()},
      // Bits beyond the 64th are dropped: the tenth byte keeps its lowest bit.
      {"FF FF FF FF FF FF FF FF FF 7F", kMax64, 10, Error()},
      {"FF FF FF FF FF FF FF FF FF 02", kMax64 >> 1, 10, Error()},
      {"80 80 80 80 80 80 80 80 80 00", 0, 10, Error()},
      {"", 0, 0, ErrBufferTooShort},
      {"80", 0, 0, ErrBufferTooShort},
      {"FF FF FF FF FF FF FF FF FF FF", 0, 0, ErrBufferTooShort},
      {"FF FF FF FF FF FF FF FF FF FF FF", 0, 0, ErrInvalidTag},
      {"FF FF FF FF FF FF FF FF FF FF 00", 0, 0, ErrInvalidTag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Bytes in = Hex(c.input);
    // No case expects 12345 or 99, so seeing them after an error shows the outputs were left
    // alone.
    std::uint64_t value = 12345;
    std::size_t used = 99;
    Error err = ReadVarint(in, &value, &used);
    EXPECT_EQ(err, c.err);
    // A set Error tests true, so only failing cases take this branch.
    if (c.err) {
      EXPECT_EQ(value, 12345u) << "output changed on error";
      EXPECT_EQ(used, 99u);
      continue;
    }
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(used, c.used);
  }
}

TEST(Varint, RoundTripsAtEveryLengthBoundary) {
  // 2^(7k) - 1 is the largest value of k bytes, 2^(7k) the smallest of k + 1.
  for (int k = 1; k <= 9; ++k) {
    // For k = 1 the pair is 127, which takes one byte, and 128, which takes two (80 01); for k =
    // 9, 2^63 needs the full ten bytes.
    for (std::uint64_t v : {(std::uint64_t{1} << (7 * k)) - 1, std::uint64_t{1} << (7 * k)}) {
      SCOPED_TRACE(v);
      Bytes b = {0xEE};  // appending keeps what is there
      AppendVarint(&b, v);
      ASSERT_EQ(b[0], 0xEE);
      // v >> 7k is nonzero only for the second value of each pair, which is the one needing k + 1
      // bytes.
      EXPECT_EQ(b.size() - 1, static_cast<std::size_t>(v >> (7 * k) ? k + 1 : k));
      std::uint64_t got = 0;
      std::size_t used = 0;
      // subspan(1) skips the 0xEE sentinel, so used must equal exactly the appended length.
      ASSERT_EQ(ReadVarint(std::span(b).subspan(1), &got, &used), Error());
      EXPECT_EQ(got, v);
      EXPECT_EQ(used, b.size() - 1);
    }
  }
}

TEST(ReadTag, SplitsFieldAndWireType) {
  struct Case {
    Bytes input;
    std::uint64_t field;
    WireType type;
    std::size_t used;
  };
  Bytes big;
  // Field 2^40 with wire type 5; the shift by three and the or rebuild the raw tag varint.
  AppendVarint(&big, (std::uint64_t{1} << 40) << 3 | 5);
  // For BA 01 the varint is 0x3A + 1 * 128 = 186, giving field 186 >> 3 = 23 and wire type 186 & 7
  // = 2.
  const Case cases[] = {
      {Hex("08"), 1, WireVarint, 1},
      {Hex("12"), 2, WireLengthDelimited, 1},
      {Hex("1B"), 3, static_cast<WireType>(3), 1},  // unsupported types are still reported
      {Hex("00"), 0, WireVarint, 1},
      {Hex("82 01"), 16, WireLengthDelimited, 2},
      {Hex("BA 01"), 23, WireLengthDelimited, 2},
      {big, std::uint64_t{1} << 40, WireFixed32, big.size()},  // no upper limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    std::uint64_t field = 0;
    WireType type = WireVarint;
    std::size_t used = 0;
    ASSERT_EQ(ReadTag(c.input, &field, &type, &used), Error());
    EXPECT_EQ(field, c.field);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(used, c.used);
  }
}

// Only the error codes are compared here, not the outputs.
TEST(ReadTag, PassesVarintErrorsThrough) {
  std::uint64_t field = 0;
  WireType type = WireVarint;
  std::size_t used = 0;
  EXPECT_EQ(ReadTag(Hex("80"), &field, &type, &used), ErrBufferTooShort);
  EXPECT_EQ(ReadTag(Hex("FF FF FF FF FF FF FF FF FF FF FF"), &field, &type, &used), ErrInvalidTag);
}

TEST(ReadFixed32, LittleEndian) {
  std::uint32_t v = 0;
  std::size_t used = 0;
  // The fifth byte, 99, lies beyond the four read; 00 00 80 3F read lowest byte first gives
  // 0x3F800000.
  ASSERT_EQ(ReadFixed32(Hex("00 00 80 3F 99"), &v, &used), Error());
  EXPECT_EQ(v, 0x3F800000u);
  EXPECT_EQ(used, 4u);
  ASSERT_EQ(ReadFixed32(Hex("78 56 34 12"), &v, &used), Error());
  EXPECT_EQ(v, 0x12345678u);
  EXPECT_EQ(ReadFixed32(Hex("00 00 80"), &v, &used), ErrBufferTooShort);
}

TEST(SkipField, Table) {
  struct Case {
    int type;
    const char* input;
    std::size_t used;
    Error err;
  };
  // For type 2, "03 61 62 63 64" uses one length byte plus three data bytes, 4 in all, and leaves
  // 64 unread.
  const Case cases[] = {
      {0, "AC 02 08", 2, Error()},
      {0, "", 0, ErrBufferTooShort},
      {0, "80 80", 0, ErrBufferTooShort},
      {0, "FF FF FF FF FF FF FF FF FF FF FF", 0, ErrInvalidTag},
      {1, "01 02 03 04 05 06 07 08 09", 8, Error()},
      {1, "01 02 03 04 05 06 07", 0, ErrBufferTooShort},
      {2, "03 61 62 63 64", 4, Error()},
      {2, "00", 1, Error()},
      {2, "03 61 62", 0, ErrBufferTooShort},
      {2, "80", 0, ErrBufferTooShort},
      // A length near 2^64 must not wrap around the bounds check.
      {2, "FF FF FF FF FF FF FF FF FF 01 00", 0, ErrBufferTooShort},
      {2, "FF FF FF FF FF FF FF FF FF FF FF", 0, ErrInvalidTag},
      {5, "01 02 03 04 05", 4, Error()},
      {5, "01 02 03", 0, ErrBufferTooShort},
      {3, "01 02 03 04 05 06 07 08", 0, ErrInvalidTag},
      {4, "01 02 03 04 05 06 07 08", 0, ErrInvalidTag},
      {6, "01 02 03 04 05 06 07 08", 0, ErrInvalidTag},
      {7, "01 02 03 04 05 06 07 08", 0, ErrInvalidTag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + ": " + c.input);
    // 77 must survive every failing case, since *n is only written on success.
    std::size_t used = 77;
    Error err = SkipField(Hex(c.input), static_cast<WireType>(c.type), &used);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(used, c.err ? 77u : c.used);
  }
}

TEST(ReadLengthDelimited, CopiesTheBytes) {
  Bytes out = {1, 2, 3};  // replaced, not appended to
  std::size_t used = 0;
  // Length 2 takes "hi"; used counts the length byte plus two, and the trailing FF is never read.
  ASSERT_EQ(ReadLengthDelimited(Hex("02 68 69 FF"), &out, &used), Error());
  EXPECT_EQ(out, Hex("68 69"));
  EXPECT_EQ(used, 3u);

  ASSERT_EQ(ReadLengthDelimited(Hex("00 FF"), &out, &used), Error());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(used, 1u);

  std::string text = "old";
  // The embedded zero byte and the 0xFF are kept as they are, so the expected string is built with
  // an explicit size of 3.
  ASSERT_EQ(ReadLengthDelimited(Hex("03 FF 00 41"), &text, &used), Error());
  EXPECT_EQ(text, std::string("\xFF\0A", 3)) << "text is not checked for UTF-8";
  EXPECT_EQ(used, 4u);
}

TEST(ReadLengthDelimited, Errors) {
  Bytes out;
  std::string text;
  std::size_t used = 0;
  EXPECT_EQ(ReadLengthDelimited(Hex("03 68 69"), &out, &used), ErrBufferTooShort);
  EXPECT_EQ(ReadLengthDelimited(Hex("03 68 69"), &text, &used), ErrBufferTooShort);
  EXPECT_EQ(ReadLengthDelimited(Hex(""), &out, &used), ErrBufferTooShort);
  // This length is kMax64, far beyond the empty remainder, so it fails as too short rather than as
  // a bad varint.
  EXPECT_EQ(ReadLengthDelimited(Hex("FF FF FF FF FF FF FF FF FF 01"), &out, &used),
            ErrBufferTooShort);
  EXPECT_EQ(ReadLengthDelimited(Hex("FF FF FF FF FF FF FF FF FF FF FF"), &out, &used),
            ErrInvalidTag);
}

TEST(Append, ByteLevelResults) {
  struct Case {
    const char* name;
    void (*append)(Bytes*);
    const char* want;
  };
  // A tag is field * 8 + type, so field 15 with type 2 is 122 (7A), one byte, while field 16 gives
  // 130, encoded as 82 01.
  const Case cases[] = {
      {"varint 0", [](Bytes* b) { AppendVarint(b, 0); }, "00"},
      {"varint 300", [](Bytes* b) { AppendVarint(b, 300); }, "AC 02"},
      {"varint max", [](Bytes* b) { AppendVarint(b, kMax64); }, "FF FF FF FF FF FF FF FF FF 01"},
      {"tag 1/0", [](Bytes* b) { AppendTag(b, 1, WireVarint); }, "08"},
      {"tag 15/2", [](Bytes* b) { AppendTag(b, 15, WireLengthDelimited); }, "7A"},
      {"tag 16/2", [](Bytes* b) { AppendTag(b, 16, WireLengthDelimited); }, "82 01"},
      {"tag 2/5", [](Bytes* b) { AppendTag(b, 2, WireFixed32); }, "15"},
      {"string", [](Bytes* b) { AppendString(b, 2, "hi"); }, "12 02 68 69"},
      {"empty string", [](Bytes* b) { AppendString(b, 1, ""); }, "0A 00"},
      {"bytes field 16", [](Bytes* b) { AppendBytes(b, 16, Hex("01")); }, "82 01 01 01"},
      {"empty bytes", [](Bytes* b) { AppendBytes(b, 3, {}); }, "1A 00"},
      {"fixed32", [](Bytes* b) { AppendFixed32(b, 0x3F800000); }, "00 00 80 3F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = {0xEE};
    c.append(&b);
    Bytes want = Hex(c.want);
    want.insert(want.begin(), 0xEE);
    EXPECT_EQ(b, want);
  }
}

TEST(Append, LongStringLengthTakesTwoBytes) {
  // The length 200 is 128 + 72, written as 0xC8 (72 with the continuation bit) and 01; the tag for
  // field 1, type 2 is 0A.
  std::string s(200, 'x');
  Bytes b;
  AppendString(&b, 1, s);
  ASSERT_EQ(b.size(), 3 + s.size());
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), Hex("0A C8 01"));
}

}  // namespace
}  // namespace mumble::protocol::wire
