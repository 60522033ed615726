// The piped child process, driven with cat and env as stand-ins.
#include "client/testing/bridge_process.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kivo::testing {
namespace {

TEST(BridgeProcess, LinesGoInAndComeBackParsedInOrder) {
  BridgeProcess cat("/bin/cat");
  ASSERT_TRUE(cat.SendJson(Json{{"type", "event"}, {"event", "a"}}));
  ASSERT_TRUE(cat.Send("not json"));
  ASSERT_TRUE(cat.Send(R"({"type":"response","id":5,"ok":true})"));
  auto a = cat.WaitForEvent("a");
  ASSERT_TRUE(a);
  auto reply = cat.WaitForResponse(5);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, R"({"type":"response","id":5,"ok":true})");
  // The read position is past the reply: an earlier line is not found again.
  EXPECT_FALSE(cat.WaitForEvent("a", milliseconds(100)));
  auto lines = cat.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].json.is_null());
  EXPECT_EQ(lines[1].text, "not json");
  cat.CloseStdin();
  EXPECT_EQ(cat.WaitExit(), 0);
  // A wait ends early, not at its limit, once standard output has closed.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cat.WaitForEvent("never", milliseconds(20000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(cat.StdoutClosed());
}

// What a request causes may come before its reply; a wait begun after the
// reply still finds it, and the reply is not found a second time.
TEST(BridgeProcess, AfterARequestTheLinesBeforeItsReplyAreStillUnread) {
  char dir[] = "/tmp/kivo-bridge-process-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/answer";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
           "read line\n"
           "echo '{\"type\":\"event\",\"event\":\"state_change\",\"state\":3}'\n"
           "echo '{\"type\":\"response\",\"id\":1,\"ok\":true}'\n"
           "read line\n"
           "exit 0\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  {
    BridgeProcess answer(script);
    ASSERT_TRUE(answer.Request(Json{{"cmd", "connect"}, {"id", 1}}));
    auto connected = answer.WaitForState(3, milliseconds(100));
    ASSERT_TRUE(connected) << answer.Transcript();
    EXPECT_FALSE(answer.WaitForResponse(1, milliseconds(100)));
    EXPECT_FALSE(answer.WaitForState(3, milliseconds(100)));
    EXPECT_TRUE(answer.Unread().empty());
    answer.CloseStdin();
    EXPECT_EQ(answer.WaitExit(), 0);
  }
  std::filesystem::remove_all(dir);
}

TEST(BridgeProcess, WaitsEndAtTheirLimit) {
  BridgeProcess cat("/bin/cat");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cat.WaitForEvent("never", milliseconds(200)));
  EXPECT_FALSE(cat.WaitExit(milliseconds(100)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  cat.Kill();
  EXPECT_EQ(cat.WaitExit(), 128 + 9);
  EXPECT_FALSE(cat.Send("gone"));
}

TEST(BridgeProcess, EnvironmentIsPassedOn) {
  BridgeProcess env("/usr/bin/env", {{"SSL_CERT_FILE", "/tmp/ca.pem"}});
  EXPECT_TRUE(env.WaitFor([](const OutputLine& l) { return l.text == "SSL_CERT_FILE=/tmp/ca.pem"; }));
  EXPECT_EQ(env.WaitExit(), 0);
}

TEST(BridgeProcess, MissingProgramThrows) {
  EXPECT_THROW(BridgeProcess("/nonexistent/kivo-bridge"), std::runtime_error);
}

}  // namespace
}  // namespace kivo::testing
