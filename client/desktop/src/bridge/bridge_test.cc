/*
 * Tests bridge_request against the program at FakeSidecarPath, run from a temporary program
 * directory through a TestHost that records page events and voice packets. The fixture installs
 * that program, Request forwards to bridge_request, and Line unwraps the reply data as a string,
 * which for these commands is the request line the program read. The tests cover request ids and
 * sidecar start-up under concurrency, the request line's form, how a reply becomes a result,
 * timeouts, routing of every kind of output, restart after the process dies, and failed spawning,
 * resolving and writing.
 */
#include "client/desktop/src/bridge/bridge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/common/base64/base64.h"
#include "client/desktop/src/bridge/testing/test_host.h"

namespace desktop::bridge {
namespace {

using testing::IsEvent;
using testing::Json;
using namespace std::chrono_literals;

class BridgeTest : public ::testing::Test {
 protected:
  // Each test starts with FakeSidecarPath installed; tests that need another program call Install
  // again, or Uninstall.
  BridgeTest() { dir_.Install(testing::FakeSidecarPath()); }

  platform::Result<Json> Request(std::string_view cmd, Json args = Json::object()) {
    return bridge_request(host_.app(), cmd, std::move(args));
  }
  // The request line as the stand-in read it.
  std::string Line(std::string_view cmd, Json args = Json::object()) {
    auto r = Request(cmd, std::move(args));
    EXPECT_TRUE(r.ok()) << r.error();
    // A failed or non-string reply yields "", so the caller's comparison fails with a readable
    // value instead of throwing on get.
    return r.ok() && r.value().is_string() ? r.value().get<std::string>() : "";
  }

  // Declared before host_ because host_ is built from dir_.path(), and members are initialised in
  // declaration order.
  testing::ProgramDir dir_;
  testing::TestHost host_{dir_.path(), &testing::record_voice_packet};
};

TEST_F(BridgeTest, TwoFirstRequestsAtOnceStartOneSidecarAndGetIds1And2) {
  // a kivo-bridge that counts its starts before it becomes the stand-in
  const auto starts = dir_.path() / "starts";
  // The script appends "start" to a file on each launch and then execs the usual program, so the
  // file's lines count the spawns.
  const auto script = dir_.path() / "counting-sidecar";
  std::ofstream(script) << "#!/bin/sh\necho start >> '" << starts.string() << "'\nexec '"
                        << testing::FakeSidecarPath().string() << "'\n";
  chmod(script.c_str(), 0755);
  dir_.Install(script);

  // The latch releases both threads together, so both first requests race to start the sidecar.
  std::latch go(2);
  std::string lines[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      lines[i] = Line("first");
    });
  }
  for (auto& t : threads) t.join();
  // Compared as a set because scheduling decides which thread gets id 1; together they must take
  // exactly ids 1 and 2.
  EXPECT_EQ((std::set<std::string>{lines[0], lines[1]}),
            (std::set<std::string>{R"({"cmd":"first","id":1})", R"({"cmd":"first","id":2})"}));
  std::ifstream in(starts);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // One line means one spawn, even though two first requests arrived at once.
  EXPECT_EQ(all, "start\n");
  // The running sidecar is reused and the counter continues at 3.
  EXPECT_EQ(Line("third"), R"({"cmd":"third","id":3})");
  EXPECT_EQ(host_.pending_count(), 0u);
}

TEST_F(BridgeTest, LinesAreCompactSortedAndTheirCmdAndIdAreOurs) {
  EXPECT_EQ(Line("get_state"), R"({"cmd":"get_state","id":1})");
  // The args' own "cmd" and "id" are replaced by the bridge's. Keys come out sorted bytewise, so
  // "Upper" precedes "cmd", and the embedded quotes are escaped.
  EXPECT_EQ(Line("connect", {{"zeta", 1}, {"Upper", true}, {"cmd", "evil"}, {"id", 99}, {"host", "h \"q\""}}),
            R"({"Upper":true,"cmd":"connect","host":"h \"q\"","id":2,"zeta":1})");
  EXPECT_EQ(Line("none", nullptr), R"({"cmd":"none","id":3})");
}

// Each case first sends "script" to set the program's reply to "probe", then sends "probe". Only
// an "ok" that is boolean true succeeds, with "data" (null when absent) as the value and "error"
// ignored; otherwise a string "error", even an empty one, is the message, and anything else gives
// the default message.
TEST_F(BridgeTest, TheReplyDecidesTheResult) {
  struct Case {
    Json reply;  // members of the reply besides type and id
    bool ok;
    Json value;  // data on success, the error text otherwise
  } cases[] = {
      {{{"ok", true}}, true, nullptr},
      {{{"ok", true}, {"data", "3"}}, true, "3"},
      {{{"ok", true}, {"data", {{"a", 1}}}, {"error", "ignored"}}, true, {{"a", 1}}},
      {{{"ok", "true"}, {"data", "3"}}, false, "sidecar reported failure with no message"},
      {{{"ok", 1}}, false, "sidecar reported failure with no message"},
      {{{"ok", false}, {"error", ""}}, false, ""},
      {{{"ok", false}, {"error", "connection refused"}}, false, "connection refused"},
      {{{"ok", false}}, false, "sidecar reported failure with no message"},
      {{{"ok", false}, {"error", 5}}, false, "sidecar reported failure with no message"},
      {{{"error", "no ok at all"}}, false, "no ok at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    ASSERT_TRUE(Request("script", {{"replies", {{"probe", c.reply}}}}).ok());
    auto got = Request("probe");
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got.value(), c.value);
    } else {
      EXPECT_EQ(got.error(), c.value.get<std::string>());
    }
  }
  // what cannot come from the reader, but is still no success
  EXPECT_EQ(reply_result(Json::object()).error(), "sidecar reported failure with no message");
  EXPECT_EQ(reply_result(Json::array()).error(), "sidecar reported failure with no message");
}

TEST_F(BridgeTest, ASidecarThatNeverAnswersTimesOutOnceAndItsSlotIsGone) {
  auto r = Request("hang");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no response from sidecar within 10s");
  EXPECT_EQ(host_.pending_count(), 0u);
  // a late reply for that id (1) is dropped; the next request is answered
  auto late = Request("emit", {{"stdout", {R"({"type":"response","id":1,"ok":true,"data":"late"})" "\n"}}});
  EXPECT_TRUE(late.ok());
  EXPECT_EQ(Line("after"), R"({"cmd":"after","id":3})");
  EXPECT_EQ(host_.pending_count(), 0u);
}

TEST_F(BridgeTest, OutputOfEveryKindIsRoutedWhileARequestWaits) {
  const std::string broken = "{\"type\":\"event\",\"event\":\"text_message\",\"message\":\"\xFF\"}\n";
  // Among these stdout lines only state_change and the repaired text_message may reach the page:
  // garbage, a non-object, blank lines and responses whose id is a float, negative, a string or
  // unknown (77) are all dropped.
  auto r = Request("emit", {
      {"stdout",
       {"garbage\n", "[1,2,3]\n", "\n", "   \r\n", R"({"type":"response","id":3.0,"ok":true})" "\n",
        R"({"type":"response","id":-1,"ok":true})" "\n", R"({"type":"response","id":"1","ok":true})" "\n",
        R"({"type":"response","id":77,"ok":true})" "\n",
        R"({"type":"event","event":"state_change","state":1})" "\r\n"}},
      {"stdout_b64", {kivo::base64::Encode({reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size()})}},
      {"stderr", {"warn\n", "[MUMBLELIB] x=1\n"}},
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), nullptr);
  auto& events = host_.events();
  ASSERT_TRUE(events.WaitFor(IsEvent("bridge_stderr"), 5s, 1));
  ASSERT_TRUE(events.WaitFor(IsEvent("text_message"), 5s));
  std::vector<Json> all = events.Events();
  std::vector<Json> stderr_lines, others;
  // The two streams are compared separately, so only the order within each stream is checked.
  for (const Json& e : all) (e["event"] == "bridge_stderr" ? stderr_lines : others).push_back(e);
  EXPECT_EQ(stderr_lines, (std::vector<Json>{{{"event", "bridge_stderr"}, {"message", "warn\n"}},
                                             {{"event", "bridge_stderr"}, {"message", "[MUMBLELIB] x=1\n"}}}));
  EXPECT_EQ(others, (std::vector<Json>{{{"type", "event"}, {"event", "state_change"}, {"state", 1}},
                                       {{"type", "event"}, {"event", "text_message"}, {"message", "\xEF\xBF\xBD"}}}));
  EXPECT_EQ(host_.pending_count(), 0u);
}

TEST_F(BridgeTest, ReceivedVoiceReachesTheVoiceSinkAndThePage) {
  // The third line's unpadded base64 fails to decode, so no frame reaches the sink; the fourth has
  // no session, which is delivered as 0.
  const std::vector<std::string> lines = {
      R"({"type":"event","event":"voice_packet","session":4,"sequence":10,"data":"AQID"})" "\n",
      R"({"type":"event","event":"voice_packet","session":5,"sequence":12,"data":""})" "\n",
      R"({"type":"event","event":"voice_packet","session":5,"sequence":11,"data":"AQI"})" "\n",  // unpadded: no frame
      R"({"type":"event","event":"voice_packet","sequence":13,"data":"BAUG"})" "\n",              // no session
  };
  auto recorded = std::make_shared<testing::RecordedVoice>();
  host_.app()->state().Manage(recorded);
  // the lines come before the reply, and the reader keeps their order
  ASSERT_TRUE(Request("emit", {{"stdout", lines}}).ok());
  const std::vector<testing::VoicePacket> expected = {{4, 10, {1, 2, 3}}, {5, 12, {}}, {0, 13, {4, 5, 6}}};
  EXPECT_EQ(recorded->Packets(), expected);
  std::vector<Json> page = host_.events().Events();
  // The page gets all four lines, including the one whose frame could not be decoded.
  ASSERT_EQ(page.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(page[i], Json::parse(lines[i]));
}

TEST_F(BridgeTest, ConcurrentRequestsGetTheirOwnAnswers) {
  constexpr int kCalls = 12;
  std::vector<std::string> answers(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // later calls are answered sooner, so replies come back out of order
    threads.emplace_back([&, i] {
      // Call i waits (12 - i) * 15 ms: call 0 waits 180 ms, call 11 waits 15 ms, so replies arrive
      // in reverse order and each must be matched by its id.
      auto r = Request("reply_after_ms", {{"ms", (kCalls - i) * 15}, {"tag", i}});
      answers[i] = r.ok() ? r.value().get<std::string>() : r.error();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Json::parse(answers[i])["tag"], i) << answers[i];
  }
  EXPECT_EQ(host_.pending_count(), 0u);
}

TEST_F(BridgeTest, AKilledSidecarIsReportedAndTheNextRequestStartsANewOne) {
  auto first = Request("pid");
  ASSERT_TRUE(first.ok());
  const int pid = std::stoi(first.value().get<std::string>());
  EXPECT_EQ(pid, host_.sidecar_pid());
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(host_.events().WaitFor(IsEvent("bridge_terminated"), 5s));
  EXPECT_FALSE(host_.sidecar_running());
  // bridge_terminated is the last page event and carries nothing but its name.
  EXPECT_EQ(host_.events().Texts().back(), R"({"event":"bridge_terminated"})");

  // With no running child, this request spawns a fresh process, which has a different pid.
  auto second = Request("pid");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(std::stoi(second.value().get<std::string>()), pid);
  EXPECT_TRUE(host_.sidecar_running());
}

TEST_F(BridgeTest, AMissingProgramFailsEveryRequestUntilItIsPutInPlace) {
  dir_.Uninstall();
  for (int i = 0; i < 2; ++i) {
    auto r = Request("get_state");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("could not spawn sidecar: ")) << r.error();
    EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
  }
  // A failed spawn takes no id, so once the program is installed the first line still gets id 1.
  EXPECT_EQ(host_.bridge().next_id.load(), 0u);  // no id was taken
  EXPECT_EQ(host_.pending_count(), 0u);
  dir_.Install(testing::FakeSidecarPath());
  EXPECT_EQ(Line("get_state"), R"({"cmd":"get_state","id":1})");
}

TEST(BridgeResolve, AnUndeclaredSidecarCannotBeResolved) {
  testing::ProgramDir dir;
  // Only "binaries/other" is declared, so resolving the sidecar fails before any spawn is tried.
  auto app = std::make_shared<platform::App>(std::make_shared<testing::RecordingSink>(),
                                              std::make_shared<platform::ChildProcesses>(
                                                  std::vector<std::string>{"binaries/other"}, dir.path()));
  app->state().Manage(std::make_shared<BridgeState>(nullptr));
  auto r = bridge_request(app, "get_state", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("could not resolve sidecar: ")) << r.error();
}

TEST_F(BridgeTest, AFailedWriteWithdrawsTheSlot) {
  // a sidecar whose input nobody reads any more, as just before its end is seen
  int fds[2];
  // A pipe whose read end is closed: writing to the write end fails with EPIPE.
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  {
    std::lock_guard lock(host_.bridge().child.mu);
    // The child handle gets pid -1 and the pipe's write end, so the next request writes into it.
    host_.bridge().child.handle = std::make_unique<platform::Child>(-1, kivo::fd::UniqueFd(fds[1]));
  }
  auto r = Request("get_state");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "could not write to sidecar stdin: Broken pipe");
  EXPECT_EQ(host_.pending_count(), 0u);
  // The handle with pid -1 is dropped under the lock before the fixture is torn down.
  std::lock_guard lock(host_.bridge().child.mu);
  host_.bridge().child.handle.reset();
}

}  // namespace
}  // namespace desktop::bridge
