#include "client/desktop/src/bridge/internal/text.h"

#include <gtest/gtest.h>

#include <string>

namespace desktop::bridge::internal {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartByOneReplacement) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain {\"a\":1}", "plain {\"a\":1}"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀 kept
      {"a\x80" "b", "a" + kFFFD + "b"},                        // lone continuation byte
      {"\xF0\x9F\x98", kFFFD},                                 // 4-byte sequence cut short: one
      {"\xF0\x9F\x98" "x", kFFFD + "x"},
      {"\xE2\x82", kFFFD},                                     // cut at the end of the input
      {"\xC0\xAF", kFFFD + kFFFD},                             // overlong lead: each byte alone
      {"\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},                 // overlong 3-byte form
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},                 // a surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},     // past U+10FFFF
      {"\xF5\xFF", kFFFD + kFFFD},
      {"\xE1\x80\xE2\x82\xAC", kFFFD + "\xE2\x82\xAC"},        // broken, then whole
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    std::string storage;
    const std::string_view view = utf8_view(c.in, &storage);
    EXPECT_EQ(view, c.out);
    if (c.in == c.out) {
      EXPECT_EQ(view.data(), c.in.data()) << "well-formed bytes are not copied";
    }
  }
}

TEST(TrimWhiteSpace, TrimsTheUnicodeWhiteSpaceSetOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"{}\r\n", "{}"},
      {"\v\f {} \x0B", "{}"},
      {"\xC2\x85\xC2\xA0{}\xE1\x9A\x80", "{}"},                 // U+0085 U+00A0 U+1680
      {"\xE2\x80\x80\xE2\x80\x8A{}\xE2\x80\xA8\xE2\x80\xA9", "{}"},  // U+2000 U+200A U+2028 U+2029
      {"\xE2\x80\xAF\xE2\x81\x9F{}\xE3\x80\x80", "{}"},         // U+202F U+205F U+3000
      {"\xE2\x80\x8B{}", "\xE2\x80\x8B{}"},                     // U+200B is not white space
      {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},                     // nor is U+FEFF
      {"\x1C{}\x1F", "\x1C{}\x1F"},                             // nor the separators U+001C..U+001F
      {" a b ", "a b"},
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_white_space(c.in), c.out);
  }
}

TEST(ParseJson, RefusesTrailingDataAndDeepNesting) {
  nlohmann::json v;
  EXPECT_TRUE(parse_json(" [1, 2] ", &v));
  EXPECT_EQ(v, nlohmann::json({1, 2}));
  EXPECT_FALSE(parse_json("[1] x", &v));
  EXPECT_FALSE(parse_json("", &v));
  std::string error;
  EXPECT_FALSE(parse_json("[{", &v, &error));
  EXPECT_EQ(error.find("[json."), std::string::npos) << error;
  EXPECT_NE(error.find("parse error"), std::string::npos) << error;

  const std::string deep_ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(deep_ok, &v));
  const std::string too_deep = "[" + deep_ok + "]";
  EXPECT_FALSE(parse_json(too_deep, &v, &error));
  EXPECT_NE(error.find("nesting"), std::string::npos);
  // the reader underneath would stop at a NUL and skip a byte-order mark
  for (const std::string& bad : {std::string("{\"a\":1}\0", 8), std::string("{\"a\":1}\0garbage", 15),
                                std::string("[\0]", 3), std::string("\xEF\xBB\xBF{}"),
                                std::string("\xEF\xBB\xBF[1]")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_json(bad, &v, &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(parse_json("[\"\xEF\xBB\xBF\"]", &v));  // a byte-order mark inside a string is text
  // brackets inside strings do not count
  EXPECT_EQ(json_nesting(R"(["[[[[\"[[", {"k": "}}}{{"}])"), 2u);
}

}  // namespace
}  // namespace desktop::bridge::internal
