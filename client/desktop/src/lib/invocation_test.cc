#include "client/desktop/src/lib/invocation.h"

#include <gtest/gtest.h>

#include <string>

namespace desktop::lib {
namespace {

using nlohmann::json;

TEST(DescribeUnexpected, NamesValuesAsTheJsonReaderDoes) {
  struct Case {
    const char* json_text;
    const char* description;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"65536", "integer `65536`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-1", "integer `-1`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"-2.0", "floating point `-2.0`"},
      {"30.5", "floating point `30.5`"},
      {"30.0", "floating point `30.0`"},
      {"1e2", "floating point `100.0`"},
      {"0.0", "floating point `0.0`"},
      {"-2.5", "floating point `-2.5`"},
      {"0.1", "floating point `0.1`"},
      {"0.0001", "floating point `0.0001`"},
      {"0.00001", "floating point `0.00001`"},
      {"0.000001", "floating point `1e-6`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"1e16", "floating point `1e16`"},
      {"1.25e16", "floating point `1.25e16`"},
      {"123456789012345678", "integer `123456789012345678`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"1e100", "floating point `1e100`"},
      {R"("64738")", R"(string "64738")"},
      {R"("")", R"(string "")"},
      {R"("a\"b\\c\nd\te\r\u0000")", R"(string "a\"b\\c\nd\te\r\0")"},
      {R"("\u001b\u007f\u0085\u200b'")", R"(string "\u{1b}\u{7f}\u{85}\u{200b}'")"},
      {R"("h\u00e9 \u20ac")", "string \"h\xC3\xA9 \xE2\x82\xAC\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_text);
    EXPECT_EQ(describe_unexpected(json::parse(c.json_text)), c.description);
  }
  EXPECT_EQ(describe_unexpected(json(std::string("\xFF"))), "string \"\xEF\xBF\xBD\"");
  EXPECT_EQ(describe_unexpected(json(-3)), "integer `-3`");
}

TEST(ArgumentReader, ReadsEachTypeAndNamesTheKeyAndCommand) {
  Invocation call{"kivo_x", json::parse(R"({"s":"","b":false,"u8":255,"u16":65535,"n":null})"), nullptr, {}};
  EXPECT_EQ(read_text(call, "s").value(), "");
  EXPECT_EQ(read_bool(call, "b").value(), false);
  EXPECT_EQ(read_u8(call, "u8").value(), 255);
  EXPECT_EQ(read_u16(call, "u16").value(), 65535);
  EXPECT_EQ(read_u8(call, "u16").error(), "invalid args `u16` for command `kivo_x`: invalid value: integer `65535`, expected u8");
  EXPECT_EQ(read_bool(call, "n").error(), "invalid args `n` for command `kivo_x`: invalid type: null, expected a boolean");
  EXPECT_EQ(read_text(call, "b").error(),
            "invalid args `b` for command `kivo_x`: invalid type: boolean `false`, expected a string");
  EXPECT_EQ(read_text(call, "S").error(), "invalid args `S` for command `kivo_x`: command kivo_x missing required key S");
  Invocation bytes{"kivo_y", RawBody{1, 2}, nullptr, {}};
  EXPECT_EQ(read_u16(bytes, "port").error(),
            "invalid args `port` for command `kivo_y`: command kivo_y expected a value for key port but the IPC call "
            "used a bytes payload");
  Invocation not_object{"kivo_z", json::array({1}), nullptr, {}};
  EXPECT_EQ(read_bool(not_object, "mute").error(),
            "invalid args `mute` for command `kivo_z`: command kivo_z missing required key mute");
}

}  // namespace
}  // namespace desktop::lib
