/*
 * Tests the webview's page-message layer. It checks that a page's JSON text decodes into a command
 * and its arguments, that malformed input fails with one fixed error constant per fault, that
 * answers become JSON envelopes, and that host operations are found only by their exact name.
 */
#include "client/desktop/src/platform/webview/message.h"

#include <gtest/gtest.h>

namespace desktop::platform::webview {
namespace {

using nlohmann::json;

TEST(PageMessage, DecodesCommandAndArguments) {
  auto m = decode_page_message(R"({"cmd":"kivo_self_mute","args":{"mute":true}})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value().cmd, "kivo_self_mute");
  EXPECT_EQ(std::get<json>(m.value().arguments), (json{{"mute", true}}));

  // Without "args", the arguments are an empty JSON object rather than null.
  auto no_args = decode_page_message(R"({"cmd":"kivo_get_state"})");
  ASSERT_TRUE(no_args.ok());
  EXPECT_EQ(std::get<json>(no_args.value().arguments), json::object());

  // arguments of any shape reach the dispatcher, which judges them
  auto odd = decode_page_message(R"({"cmd":"kivo_connect","args":[1,2]})");
  ASSERT_TRUE(odd.ok());
  EXPECT_TRUE(std::get<json>(odd.value().arguments).is_array());

  // With a "bytes" field present, the arguments hold the decoded byte vector instead of the JSON,
  // even though "args" is also given.
  auto bytes = decode_page_message(R"({"cmd":"x","bytes":"AAEC/w==","args":{}})");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes.value().arguments), (std::vector<std::uint8_t>{0, 1, 2, 255}));
}

// A null or non-string "cmd" counts as missing, and 200 nested arrays exceed the decoder's depth
// limit.
TEST(PageMessage, RefusesMalformedMessages) {
  struct Case {
    std::string text;
    std::string_view error;
  } cases[] = {
      {"", kErrNotJson},
      {"{", kErrNotJson},
      {"\"cmd\"", kErrNotObject},
      {"[]", kErrNotObject},
      {"{}", kErrNoCommand},
      {R"({"cmd":5})", kErrNoCommand},
      {R"({"cmd":null})", kErrNoCommand},
      {R"({"cmd":"x","bytes":"A"})", kErrBadBytes},
      {R"({"cmd":"x","bytes":7})", kErrBadBytes},
      {R"({"cmd":"x","args":)" + std::string(200, '[') + std::string(200, ']') + "}", kErrTooDeep},
  };
  for (const Case& c : cases) {
    // Labels each failure with its input, since one loop covers every case.
    SCOPED_TRACE(c.text);
    auto m = decode_page_message(c.text);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(PageMessage, AnswersAreJsonEnvelopes) {
  EXPECT_EQ(encode_answer(true, nullptr), R"({"ok":true,"value":null})");
  // The expected text lists the keys alphabetically, with "error" before "ok".
  EXPECT_EQ(encode_answer(false, "Command x not found"), R"({"error":"Command x not found","ok":false})");
  // invalid UTF-8 in a text is replaced, never thrown
  EXPECT_EQ(encode_answer(false, std::string("a\xff")), "{\"error\":\"a\xEF\xBF\xBD\",\"ok\":false}");
}

TEST(HostOperations, NamesAndRange) {
  // A host name splits at the bar: "host:event" maps to facility "core:event" and the rest becomes
  // the name.
  auto listen = find_host_operation("host:event|listen");
  ASSERT_TRUE(listen.has_value());
  EXPECT_EQ(listen->facility, "core:event");
  EXPECT_EQ(listen->name, "listen");
  EXPECT_FALSE(find_host_operation("host:event|listen ").has_value());
  EXPECT_FALSE(find_host_operation("kivo_get_state").has_value());
  EXPECT_TRUE(is_host_command("host:tray|show"));
  EXPECT_FALSE(is_host_command("kivo_connect"));
}

}  // namespace
}  // namespace desktop::platform::webview
