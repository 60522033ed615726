#include "client/common/base64/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::base64 {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648, section 10; one, two and three bytes give two, one and no "=".
TEST(Base64, TestVectorsBothWays) {
  const struct {
    std::string_view bytes, text;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="}, {std::string_view("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Encode(Bytes(c.bytes)), c.text);
    std::vector<std::uint8_t> out{9, 9};
    ASSERT_TRUE(Decode(c.text, &out));
    EXPECT_EQ(out, Bytes(c.bytes));
  }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::vector<std::uint8_t> all;
  for (int n = 0; n < 300; ++n) {
    all.push_back(static_cast<std::uint8_t>(n * 7 + 3));
    const std::string text = Encode(all);
    ASSERT_EQ(text.size(), (all.size() + 2) / 3 * 4);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(Decode(text, &out)) << text;
    ASSERT_EQ(out, all);
  }
}

TEST(Base64, StrictDecodeRefuses) {
  const std::string_view cases[] = {
      "Zg",          // padding missing
      "Zg=",         // padding short
      "Zm8",         // padding missing
      "Zg===",       // too much padding
      "=",           "==",  "===", "====",  // padding alone
      "Z===",        // three "="
      "Zm=v",        // "=" inside the group
      "Zg==Zg==",    // padding before the end
      "Zm9v=",       // stray "=" after a whole group
      "Zh==",        // unused bits of the last character set
      "Zm9=",        // unused bits set, one "="
      "Zm9v\n",      " Zm9v", "Zm 9v", "Zm9v\r\n", "Zm9\tv",  // white space
      "Zm-_",        // URL-safe alphabet
      "Zm9\xc3\xa9",  // not ASCII
      std::string_view("Zm9\0", 4),
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    std::vector<std::uint8_t> out{1, 2, 3};
    EXPECT_FALSE(Decode(text, &out));
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace kivo::base64
