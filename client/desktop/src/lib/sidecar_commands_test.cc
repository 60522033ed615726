#include "client/desktop/src/lib/sidecar_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/desktop/src/bridge/bridge.h"
#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/lib/testing/call_recorder.h"

namespace desktop::lib {
namespace {

using nlohmann::json;

class SidecarCommandsTest : public ::testing::Test {
 protected:
  SidecarCommandsTest() { dir_.Install(bridge::testing::FakeSidecarPath()); }

  testing::Answer CallOk(const std::string& name, json args = json::object()) {
    auto answer = testing::Call(host_.app(), name, std::move(args));
    EXPECT_TRUE(answer);
    return answer.value_or(testing::Answer{});
  }
  // Makes the stand-in answer `cmd` with these reply members from now on.
  void Script(const std::string& cmd, json reply) {
    ASSERT_TRUE(bridge::bridge_request(host_.app(), "script", {{"replies", {{cmd, std::move(reply)}}}}).ok());
  }
  // The last line the stand-in read, without its id.
  json LastRequest() {
    auto log = bridge::bridge_request(host_.app(), "log", json::object());
    if (!log.ok()) {
      ADD_FAILURE() << log.error();
      return nullptr;
    }
    json lines = json::parse(log.value().get<std::string>());
    if (lines.empty()) return nullptr;
    json last = json::parse(lines.back().get<std::string>());
    last.erase("id");
    return last;
  }

  bridge::testing::ProgramDir dir_;
  lib::testing::ProgramHost host_{dir_.path()};
};

TEST_F(SidecarCommandsTest, EachCommandSendsExactlyItsArguments) {
  struct Case {
    const char* name;
    json args;
    json request;  // the line the sidecar gets, without "id"
  } cases[] = {
      {"kivo_connect",
       {{"host", "  Host.example "}, {"port", 0}, {"username", ""}, {"password", ""}, {"extra", 1}},
       {{"cmd", "connect"}, {"host", "  Host.example "}, {"port", 0}, {"username", ""}, {"password", ""}}},
      {"kivo_connect",
       {{"host", "h"}, {"port", 65535}, {"username", " Ünï "}, {"password", "p\"w"}},
       {{"cmd", "connect"}, {"host", "h"}, {"port", 65535}, {"username", " Ünï "}, {"password", "p\"w"}}},
      // a pin is passed on as given (the sidecar judges it); null is none
      {"kivo_connect", {{"host", "h"}, {"port", 1}, {"username", "u"}, {"password", ""}, {"trustSha256", "AB"}},
       {{"cmd", "connect"}, {"host", "h"}, {"port", 1}, {"username", "u"}, {"password", ""}, {"trust_sha256", "AB"}}},
      {"kivo_connect", {{"host", "h"}, {"port", 1}, {"username", "u"}, {"password", ""}, {"trustSha256", nullptr}},
       {{"cmd", "connect"}, {"host", "h"}, {"port", 1}, {"username", "u"}, {"password", ""}}},
      {"kivo_disconnect", {{"mute", true}}, {{"cmd", "disconnect"}}},
      {"kivo_self_mute", {{"mute", true}}, {{"cmd", "self_mute"}, {"mute", true}}},
      {"kivo_self_deaf", {{"deaf", false}}, {{"cmd", "self_deaf"}, {"deaf", false}}},
      {"kivo_set_voice_debug", {{"enabled", true}}, {{"cmd", "set_voice_debug"}, {"enabled", true}}},
      {"kivo_set_talk_target", {{"target", 30}}, {{"cmd", "set_talk_target"}, {"target", 30}}},
      {"kivo_set_talk_target", {{"target", 255}}, {{"cmd", "set_talk_target"}, {"target", 255}}},
      {"kivo_join_channel", {{"channelId", 0}}, {{"cmd", "join_channel"}, {"channel_id", 0}}},
      {"kivo_join_channel", {{"channelId", 4294967295u}}, {{"cmd", "join_channel"}, {"channel_id", 4294967295u}}},
      {"kivo_get_users", json::object(), {{"cmd", "get_users"}}},
      {"kivo_get_channels", json::object(), {{"cmd", "get_channels"}}},
      {"kivo_get_state", json::object(), {{"cmd", "get_state"}}},
      {"kivo_send_text",
       {{"message", "a &lt;b&gt;<br>\xC3\xA9"}},
       {{"cmd", "send_text"}, {"message", "a &lt;b&gt;<br>\xC3\xA9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = testing::Call(host_.app(), c.name, c.args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(LastRequest(), c.request) << answer->value;
  }
  // the forwarders answer null, whatever data the reply carried
  EXPECT_EQ(CallOk("kivo_self_mute", {{"mute", false}}).value, nullptr);
  EXPECT_TRUE(CallOk("kivo_self_mute", {{"mute", false}}).resolved);
}

TEST_F(SidecarCommandsTest, BridgeFailuresReachThePageUnchanged) {
  Script("self_deaf", {{"ok", false}, {"error", "Could not change deaf state: not connected"}});
  auto answer = CallOk("kivo_self_deaf", {{"deaf", true}});
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, "Could not change deaf state: not connected");
  Script("connect", {{"ok", false}});
  EXPECT_EQ(CallOk("kivo_connect", {{"host", "h"}, {"port", 1}, {"username", "u"}, {"password", ""}}).value,
            "sidecar reported failure with no message");

  bridge::testing::ProgramDir empty;
  lib::testing::ProgramHost nowhere(empty.path());
  auto missing = testing::Call(nowhere.app(), "kivo_get_state", json::object());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->resolved);
  EXPECT_TRUE(missing->value.get<std::string>().starts_with("could not spawn sidecar: ")) << missing->value;
}

// The longest text goes out; one byte more never reaches the sidecar, which
// would end on a line of a mebibyte.
TEST_F(SidecarCommandsTest, SendTextRefusesAMessageTooLongForTheSidecarsLine) {
  const std::string longest(kMaxTextMessageBytes, '\x01');  // six bytes each as JSON
  EXPECT_TRUE(CallOk("kivo_send_text", {{"message", longest}}).resolved);
  EXPECT_EQ(LastRequest(), json({{"cmd", "send_text"}, {"message", longest}}));
  auto refused = CallOk("kivo_send_text", {{"message", longest + "x"}});
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value, "message too long");
  EXPECT_EQ(LastRequest(), json({{"cmd", "send_text"}, {"message", longest}}));
}

TEST_F(SidecarCommandsTest, GetStateAnswersTheIntegerOfItsText) {
  struct Case {
    json reply;
    json answer;  // a number, or the rejection text
  } cases[] = {
      {{{"ok", true}, {"data", "3"}}, 3},
      {{{"ok", true}, {"data", "+3"}}, 3},
      {{{"ok", true}, {"data", "-1"}}, -1},
      {{{"ok", true}, {"data", "0"}}, 0},
      {{{"ok", true}, {"data", "9223372036854775807"}}, INT64_MAX},
      {{{"ok", true}, {"data", "-9223372036854775808"}}, INT64_MIN},
      {{{"ok", true}}, "sidecar returned a non-numeric state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    Script("get_state", c.reply);
    EXPECT_EQ(CallOk("kivo_get_state").value, c.answer);
  }
  for (const json& data : {json(""), json(" 3"), json("3 "), json("3.0"), json("-"), json("+"), json("+-3"),
                           json("--3"), json("9223372036854775808"), json("-9223372036854775809"), json("0x10"),
                           json("\xD9\xA3"), json(3), json(nullptr), json::array({3})}) {
    SCOPED_TRACE(data.dump(-1, ' ', false, json::error_handler_t::replace));
    auto got = parse_state_text(data);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "sidecar returned a non-numeric state");
  }
}

TEST_F(SidecarCommandsTest, ListCommandsAnswerTheParsedList) {
  const std::string users = R"([{"Session":1,"Name":"alice","ChannelID":0,"SelfMute":true}])";
  struct Case {
    json reply;
    bool resolved;
    json answer;  // the list, or (when rejected) the start of the text
  } cases[] = {
      {{{"ok", true}, {"data", users}}, true, json::parse(users)},
      {{{"ok", true}, {"data", "[]"}}, true, json::array()},
      {{{"ok", true}}, true, json::array()},
      {{{"ok", true}, {"data", "null"}}, true, nullptr},
      {{{"ok", true}, {"data", "[{"}}, false, "sidecar returned malformed JSON: "},
      {{{"ok", false}, {"error", "not connected"}}, false, "not connected"},
  };
  for (const char* name : {"kivo_get_users", "kivo_get_channels"}) {
    const std::string cmd = std::string(name).substr(5);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.reply.dump());
      Script(cmd, c.reply);
      testing::Answer a = CallOk(name);
      ASSERT_EQ(a.resolved, c.resolved) << a.value;
      if (c.resolved) {
        EXPECT_EQ(a.value, c.answer);
      } else {
        EXPECT_TRUE(a.value.get<std::string>().starts_with(c.answer.get<std::string>())) << a.value;
      }
    }
  }
}

// The case sends the 20 MiB twice within the sidecar's 10 s reply limit:
// once to script the stand-in, once as its reply. Under the sanitizers every
// byte written, escaped and parsed is instrumented, and on a loaded machine
// even 17 MiB missed the limit under ASan as well as TSan. It checks sizes,
// not memory or threads, so the plain build runs it; the sanitizer builds
// still run the 256 MiB line below, which waits on no reply.
TEST_F(SidecarCommandsTest, AUsersListOf20MiBArrivesWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "too slow under the sanitizers for the reply limit; run by the plain build";
#endif
  // users whose pictures make the one reply line 20 MiB long
  json users = json::array();
  for (int i = 0; i < 20; ++i) {
    users.push_back({{"Session", i}, {"Name", "user" + std::to_string(i)}, {"Texture", std::string(1 << 20, 'A')}});
  }
  Script("get_users", {{"ok", true}, {"data", users.dump()}});
  testing::Answer a = CallOk("kivo_get_users");
  ASSERT_TRUE(a.resolved) << a.value.dump().substr(0, 200);
  EXPECT_EQ(a.value, users);
}

TEST_F(SidecarCommandsTest, ALineOver256MiBIsDroppedWholeAndReportedOnce) {
  // answered first: writing and reading 256 MiB may take longer than a reply may
  const json emit = {{"reply_first", true},
                     {"long_line", (std::size_t{256} << 20) + 1},
                     {"after", {R"({"type":"event","event":"state_change","state":1})" "\n"}}};
  ASSERT_TRUE(bridge::bridge_request(host_.app(), "emit", emit).ok());
  auto errors = [&] { return host_.events().Count(bridge::testing::IsEvent("bridge_error")); };
  ASSERT_TRUE(host_.events().WaitFor(bridge::testing::IsEvent("state_change"), std::chrono::seconds(120)));
  EXPECT_EQ(errors(), 1u);
  const std::vector<json> page = host_.events().Events();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0], json({{"event", "bridge_error"},
                           {"message", "dropped a line of standard output longer than 256 MiB"}}));
  // the lines after it are whole again
  EXPECT_EQ(page[1]["state"], 1);
  EXPECT_TRUE(bridge::bridge_request(host_.app(), "pid", json::object()).ok()) << "the sidecar still answers";
}

TEST_F(SidecarCommandsTest, TwoQuickCallsBothGetTheirAnswers) {
  Script("get_users", {{"ok", true}, {"data", "[1]"}});
  Script("get_channels", {{"ok", true}, {"data", "[2]"}});
  testing::PageCall users(host_.app(), "kivo_get_users", json::object());
  testing::PageCall channels(host_.app(), "kivo_get_channels", json::object());
  testing::PageCall users_again(host_.app(), "kivo_get_users", json::object());
  ASSERT_TRUE(users.Dispatch() && channels.Dispatch() && users_again.Dispatch());
  EXPECT_EQ(users.Wait()->value, json::array({1}));
  EXPECT_EQ(channels.Wait()->value, json::array({2}));
  EXPECT_EQ(users_again.Wait()->value, json::array({1}));
}

}  // namespace
}  // namespace desktop::lib
