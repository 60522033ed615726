/*
 * Table test of jsonstring::Append. Each input is quoted through Quote and compared byte for byte
 * with the expected text. The cases cover the short escapes, control bytes, the HTML characters,
 * the line separators, valid multibyte text passed through unchanged, and several kinds of invalid
 * UTF-8.
 */
#include "client/common/jsonstring/jsonstring.h"

#include <gtest/gtest.h>

namespace kivo::jsonstring {
namespace {

std::string Quote(std::string_view text) {
  std::string out;
  Append(&out, text);
  return out;
}

TEST(JSONString, Escapes) {
  struct Case {
    std::string_view in, out;
  };
  // Raw literals show each escape as it must appear in the output. The 0x7f case shows that DEL is
  // left unescaped.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4\""},
      // Invalid UTF-8: each offending byte becomes one U+FFFD.
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},                         // cut short
      {"\xC0\xAF", R"("\ufffd\ufffd")"},               // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},     // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xE2\x82", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control bytes and invalid UTF-8, so a failing input stays readable in
    // the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace kivo::jsonstring
