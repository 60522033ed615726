// The page commands and the bridge end to end: the real kivo-bridge as the
// sidecar of an in-process host, connected to a real murmurd or to the
// scripted server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "client/common/base64/base64.h"
#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/bridge/uplink.h"
#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/lib/testing/trusting_ca.h"
#include "client/desktop/src/voice/voice_state.h"
#include "client/testing/bridge_process.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/scripted_server.h"

namespace desktop::lib {
namespace {

using bridge::testing::IsEvent;
using nlohmann::json;
using namespace std::chrono_literals;

// Returns the first array element whose "Name" equals `name`, or JSON null when `list` is not an
// array or nothing matches; an entry without Name compares as the empty string.
json FindByName(const json& list, const std::string& name) {
  if (!list.is_array()) return nullptr;
  for (const json& entry : list) {
    if (entry.value("Name", "") == name) return entry;
  }
  return nullptr;
}

// Four bytes with `i` big-endian in the middle two, so frames differ and their order can be
// checked; for example i = 258 gives {0xF8, 0x01, 0x02, 0x55}.
std::vector<std::uint8_t> TestFrame(int i) {
  return {0xF8, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x55};
}

class CommandsOnMurmur : public testing::TrustingTestCa {
 protected:
  // Every member, host_ included, is constructed before this body starts the server and installs
  // the bridge program into dir_.
  CommandsOnMurmur() : server_(*ca_) {
    server_.Start();
    dir_.Install(KIVO_BRIDGE_PATH);
  }

  // Flags, without stopping the test, a call that got no answer or was rejected; the caller then
  // gets a default Answer.
  testing::Answer CallOk(const std::string& name, json args = json::object()) {
    auto answer = testing::Call(host_.app(), name, std::move(args));
    EXPECT_TRUE(answer) << name << " was not answered";
    EXPECT_TRUE(answer && answer->resolved) << name << ": " << (answer ? answer->value.dump() : "");
    return answer.value_or(testing::Answer{});
  }
  // Connects with an empty password and waits up to 15 s for a state_change to 3, printing the
  // server's log on timeout.
  void Connect(const std::string& name) {
    EXPECT_EQ(CallOk("kivo_connect", {{"host", "127.0.0.1"}, {"port", server_.port()}, {"username", name},
                                      {"password", ""}})
                  .value,
              nullptr);
    auto connected = host_.events().WaitFor(
        [](const json& e) { return e.value("event", "") == "state_change" && e.value("state", 0) == 3; }, 15s);
    ASSERT_TRUE(connected) << server_.Log();
  }
  // The state of every state_change event seen so far, in arrival order.
  std::vector<int> States() const {
    std::vector<int> states;
    for (const json& e : host_.events().Events()) {
      if (e.value("event", "") == "state_change") states.push_back(e.value("state", 0));
    }
    return states;
  }

  kivo::testing::MurmurServer server_;
  bridge::testing::ProgramDir dir_;
  lib::testing::ProgramHost host_{dir_.path()};
};

TEST_F(CommandsOnMurmur, ConnectListsMuteStateAndDisconnect) {
  // the first two calls arrive together: one sidecar, ids 1 and 2
  testing::PageCall first(host_.app(), "kivo_get_state", json::object());
  testing::PageCall second(host_.app(), "kivo_get_state", json::object());
  // Both calls are dispatched before either is waited on, so they are in flight together; next_id
  // of 2 shows that exactly two requests were numbered.
  ASSERT_TRUE(first.Dispatch() && second.Dispatch());
  EXPECT_EQ(first.Wait()->value, 0);
  EXPECT_EQ(second.Wait()->value, 0);
  EXPECT_EQ(host_.bridge().next_id.load(), 2u);
  const int pid = host_.sidecar_pid();

  Connect("alice");
  std::this_thread::sleep_for(300ms);  // let any stray state change arrive
  // A connect passes through 1 and 2 to 3, with no repeated or extra states.
  EXPECT_EQ(States(), (std::vector<int>{1, 2, 3}));

  json users = CallOk("kivo_get_users").value;
  ASSERT_TRUE(users.is_array()) << users;
  json alice = FindByName(users, "alice");
  ASSERT_TRUE(alice.is_object()) << users;
  // The default true makes an alice without SelfMute fail the check.
  EXPECT_FALSE(alice.value("SelfMute", true));
  json channels = CallOk("kivo_get_channels").value;
  ASSERT_TRUE(channels.is_array()) << channels;
  EXPECT_TRUE(std::any_of(channels.begin(), channels.end(), [](const json& c) {
    return c.value("ID", -1) == 0 && c.value("Name", "") == "Root";
  })) << channels;

  EXPECT_EQ(CallOk("kivo_self_mute", {{"mute", true}}).value, nullptr);
  auto muted = host_.events().WaitFor(
      [](const json& e) {
        return e.value("event", "") == "users_update" &&
               FindByName(json::parse(e.value("data", "null")), "alice").value("SelfMute", false);
      },
      10s);
  EXPECT_TRUE(muted);
  EXPECT_EQ(CallOk("kivo_set_talk_target", {{"target", 30}}).value, nullptr);
  EXPECT_EQ(CallOk("kivo_set_voice_debug", {{"enabled", false}}).value, nullptr);
  EXPECT_EQ(CallOk("kivo_self_deaf", {{"deaf", false}}).value, nullptr);
  EXPECT_EQ(CallOk("kivo_get_state").value, 3);

  // many calls in flight at once each get their own answer
  std::vector<std::thread> threads;
  std::vector<testing::Answer> answers(24);
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&, i] {
      // i % 3 gives eight calls of each command, and the switch below checks each answer by the
      // same index.
      static const char* const kNames[] = {"kivo_get_state", "kivo_get_users", "kivo_get_channels"};
      answers[i] = testing::Call(host_.app(), kNames[i % 3], json::object()).value_or(testing::Answer{});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i].resolved) << answers[i].value;
    const json expected_state = 3;
    switch (i % 3) {
      case 0: EXPECT_EQ(answers[i].value, expected_state); break;
      case 1: EXPECT_TRUE(FindByName(answers[i].value, "alice").is_object()) << answers[i].value; break;
      default: EXPECT_TRUE(FindByName(answers[i].value, "Root").is_object()) << answers[i].value; break;
    }
  }

  EXPECT_EQ(CallOk("kivo_disconnect").value, nullptr);
  // Checked right after the answer, without waiting for a further event.
  EXPECT_EQ(States().back(), 0);
  EXPECT_EQ(CallOk("kivo_get_state").value, 0);
  EXPECT_EQ(host_.sidecar_pid(), pid);  // one sidecar all along
}

TEST_F(CommandsOnMurmur, AKilledSidecarIsReplacedOnTheNextCall) {
  Connect("dave");
  const int pid = host_.sidecar_pid();
  // SIGKILL gives the sidecar no chance to exit on its own; the host learns of it only through
  // bridge_terminated.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(host_.events().WaitFor(IsEvent("bridge_terminated"), 10s));
  EXPECT_FALSE(host_.sidecar_running());
  EXPECT_EQ(CallOk("kivo_get_state").value, 0);  // a new, unconnected sidecar
  EXPECT_NE(host_.sidecar_pid(), pid);
}

TEST_F(CommandsOnMurmur, VoiceGoesBothWaysThroughTheServer) {
  // A second bridge process, trusting the same CA through SSL_CERT_FILE, joins as bob to hear and
  // send voice.
  auto other = std::make_unique<kivo::testing::BridgeProcess>(
      KIVO_BRIDGE_PATH, std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_->ca_file()}});
  auto reply = other->Request(json{{"cmd", "connect"}, {"id", 1}, {"host", "127.0.0.1"}, {"port", server_.port()},
                                   {"username", "bob"}});
  ASSERT_TRUE(reply && reply->json.value("ok", false)) << other->Transcript();
  ASSERT_TRUE(other->WaitForState(3)) << other->Transcript();
  Connect("alice");
  other->Skip();

  // our frames, through the uplink, come out at the other client in order
  constexpr int kFrames = 150;
  // The receiver is moved into the uplink thread, where voice_uplink_task reads it; this thread
  // keeps the sender.
  auto [frames, receiver] = platform::FrameQueue::Make();
  std::thread uplink([&, rx = std::move(receiver)]() mutable { bridge::voice_uplink_task(host_.app(), std::move(rx)); });
  auto next = std::chrono::steady_clock::now();
  // Frames are paced against an absolute deadline 10 ms apart, so sleep overshoot does not add up:
  // 150 frames take about 1.5 s.
  for (int i = 0; i < kFrames; ++i) {
    frames.Send(TestFrame(i));
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  // The sender is reset before the uplink thread is joined.
  frames.Reset();
  uplink.join();
  std::vector<std::vector<std::uint8_t>> heard;
  for (int i = 0; i < kFrames; ++i) {
    // Up to 5 s per packet; a timeout stops collecting, and the size check below shows how many
    // arrived.
    auto v = other->WaitForEvent("voice_packet", 5s);
    if (!v) break;
    std::vector<std::uint8_t> bytes;
    kivo::base64::Decode(v->json.value("data", ""), &bytes);
    heard.push_back(bytes);
  }
  ASSERT_EQ(heard.size(), static_cast<std::size_t>(kFrames)) << other->Transcript();
  // Equality with TestFrame(i) at position i checks both the bytes and the order.
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(heard[i], TestFrame(i)) << i;

  // the other client's frames reach our page unchanged and our jitter buffer
  for (int i = 0; i < 40; ++i) {
    // bob's frames carry TestFrame(1000 + i), so they differ from alice's frames; forty go out 10
    // ms apart.
    ASSERT_TRUE(other->Send(json{{"cmd", "send_voice"}, {"opus_b64", kivo::base64::Encode(TestFrame(1000 + i))}}.dump()));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(host_.events().WaitFor(IsEvent("voice_packet"), 10s, 39));
  std::vector<json> packets;
  for (const json& e : host_.events().Events()) {
    if (e.value("event", "") == "voice_packet") packets.push_back(e);
  }
  auto* voice_state = host_.app()->state().Get<voice::VoiceState>();
  ASSERT_FALSE(packets.empty());
  // The talker is looked up by the first packet's session, which every other packet must share.
  voice::TalkerHandle talker = voice::find_talker(*voice_state, packets[0].value("session", std::int64_t{0}));
  ASSERT_TRUE(talker) << packets[0];
  // The jitter lock is held while the queued packets, keyed by sequence, are read.
  std::lock_guard lock(talker->jitter.mu);
  const auto& queued = talker->jitter.value.packets;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i]["type"], "event");
    EXPECT_EQ(packets[i]["session"], packets[0]["session"]);
    const std::int64_t seq = packets[i].value("sequence", std::int64_t{0});
    auto it = queued.find(seq);
    ASSERT_NE(it, queued.end()) << packets[i];
    // The sequence of packet i must map to the frame bob sent i-th, so arrival order matches send
    // order.
    EXPECT_EQ(it->second, TestFrame(1000 + static_cast<int>(i)));
  }
}

// The scripted server, which stops reading while the uplink sends voice
// through the TLS tunnel.
class CommandsOnStalledServer : public testing::TrustingTestCa {
 protected:
  // Only the bridge program is installed here; the server starts as a member and is driven step by
  // step by the test.
  CommandsOnStalledServer() { dir_.Install(KIVO_BRIDGE_PATH); }

  // A small window: the client's send buffer fills within seconds.
  kivo::testing::ScriptedServer server_{ca_->IssueLocalhost(),
                                        kivo::testing::StreamOptions{.receive_buffer = 4096, .max_segment = 1400}};
  bridge::testing::ProgramDir dir_;
  lib::testing::ProgramHost host_{dir_.path()};
};

TEST_F(CommandsOnStalledServer, GetStateMuteAndDisconnectAnswerWhileTheUplinkSendsIntoAStuckTunnel) {
  server_.SetUdpEcho(false);  // UDP never proves itself: voice takes the tunnel
  bool logged_in = false;
  // Login runs on its own thread because the kivo_connect call below waits for its answer while
  // the scripted server has to accept and handshake.
  std::thread login([&] { logged_in = server_.WaitForClient() && server_.Handshake(); });
  auto connected = testing::Call(host_.app(), "kivo_connect",
                                 json{{"host", "127.0.0.1"}, {"port", server_.port()}, {"username", "kivo"}, {"password", ""}});
  login.join();
  ASSERT_TRUE(logged_in) << server_.last_tls_error();
  ASSERT_TRUE(connected && connected->resolved) << (connected ? connected->value.dump() : "no answer");
  ASSERT_TRUE(host_.events().WaitFor(
      [](const json& e) { return e.value("event", "") == "state_change" && e.value("state", 0) == 3; }, 10s));

  // From here the server stops reading, so with its 4096-byte receive window the client's TLS
  // sends soon back up.
  server_.SetReading(false);
  auto [frames, receiver] = platform::FrameQueue::Make();
  std::thread uplink([&, rx = std::move(receiver)]() mutable { bridge::voice_uplink_task(host_.app(), std::move(rx)); });
  std::jthread capture([&frames](std::stop_token stop) {  // 100 frames a second, as the microphone makes them
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      // 400 bytes of 0x5A every 10 ms, against an absolute deadline as in the test above.
      frames.Send(std::vector<std::uint8_t>(400, 0x5A));
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });
  // The sidecar drops voice once its tunnel writer has been stuck for longer
  // than its queue holds.
  EXPECT_TRUE(host_.events().WaitFor(
      [](const json& e) {
        // Read from the sidecar's stderr, relayed as bridge_stderr events; up to 30 s are allowed
        // for its queue to overflow.
        return e.value("event", "") == "bridge_stderr" &&
               e.value("message", "").find("[MUMBLELIB] tunnel voice dropped") != std::string::npos;
      },
      30s));

  // Mute goes to the server through the sidecar's stuck writer: it answers
  // once queued, and the requests behind it are not held up either.
  struct Case {
    const char* command;
    json args;
    json answer;
  } cases[] = {{"kivo_get_state", json::object(), 3},
               {"kivo_self_mute", {{"mute", true}}, nullptr},
               {"kivo_get_state", json::object(), 3},
               {"kivo_disconnect", json::object(), nullptr},
               {"kivo_get_state", json::object(), 0}};
  // Each command must answer within 1 s while the tunnel stays stuck; after the disconnect,
  // get_state reads 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    testing::PageCall call(host_.app(), c.command, c.args);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(call.Dispatch());
    auto answer = call.Wait(1s);
    ASSERT_TRUE(answer) << "no answer within 1 s";
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    // Only the 1 s limit is asserted; the measured time is printed for the log.
    std::cout << "[ figure ] " << c.command << " while the uplink sends into a stuck tunnel: " << took.count()
              << " ms\n";
    EXPECT_TRUE(answer->resolved) << answer->value;
    EXPECT_EQ(answer->value, c.answer);
  }

  // Capture is stopped and joined first, so no Send on `frames` runs alongside Reset; the uplink
  // thread is joined last.
  capture.request_stop();
  capture.join();
  frames.Reset();
  uplink.join();
}

}  // namespace
}  // namespace desktop::lib
