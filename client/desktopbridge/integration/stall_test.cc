// kivo-bridge in front of a server that stops reading while voice goes
// through the TLS tunnel: the commands written behind the voice, mute and
// deafen among them, are still answered, and "disconnect" ends the stuck
// connection.
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "client/desktopbridge/integration/suite.h"

namespace kivo::integration {
namespace {

// A 10 ms Opus frame at a high bitrate: the tunnel fills quickly.
constexpr std::size_t kFrameBytes = 400;

// Writes one "send_voice" line every 10 ms, as desktop's uplink does, until
// it is destroyed. Lines go out under `send_mu`, which the test's requests
// share, so no two lines mix on the program's input.
class VoicePump {
 public:
  VoicePump(BridgeProcess& bridge, std::mutex& send_mu)
      : thread_([this, &bridge, &send_mu](std::stop_token stop) {
          const std::string line = SendVoice(Bytes(kFrameBytes, 0x5A)).dump();
          auto next = std::chrono::steady_clock::now();
          while (!stop.stop_requested()) {
            {
              std::lock_guard lock(send_mu);
              if (!bridge.Send(line)) return;
            }
            next += 10ms;
            std::this_thread::sleep_until(next);
          }
        }) {}

 private:
  std::jthread thread_;
};

// Writes `request` under `send_mu` and waits up to `limit` for its reply;
// prints how long the reply took.
std::optional<OutputLine> TimedRequest(BridgeProcess& bridge, std::mutex& send_mu, const Json& request,
                                       milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(send_mu);
    if (!bridge.SendJson(request)) return std::nullopt;
  }
  auto reply = bridge.WaitForResponse(request.at("id").get<std::int64_t>(), limit);
  if (reply) {
    const std::chrono::duration<double, std::milli> took = reply->at - start;
    std::cout << "[ figure ] \"" << request.at("cmd").get<std::string>()
              << "\" behind stuck tunnel voice answered in " << took.count() << " ms\n";
  }
  return reply;
}

// A bridge logged in to a server that has stopped reading, with voice
// pumped through the tunnel until the bridge's queue overflows: by then its
// writer has long been stuck in a write to the server.
class BridgeStall : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetUdpEcho(false);  // UDP never proves itself: voice takes the tunnel
    ASSERT_TRUE(bridge_->SendJson(ConnectRequest(1, server_.port(), "kivo")));
    ASSERT_TRUE(server_.WaitForClient()) << server_.last_tls_error();
    ASSERT_TRUE(server_.Handshake());
    ASSERT_TRUE(bridge_->WaitForState(3)) << bridge_->Transcript();

    server_.SetReading(false);
    const auto start = std::chrono::steady_clock::now();
    pump_.emplace(*bridge_, send_mu_);
    // Voice is dropped once the writer has been stuck in a write for longer
    // than its queue holds.
    ASSERT_TRUE(bridge_->WaitForStderr("[MUMBLELIB] tunnel voice dropped", 30s)) << bridge_->Transcript();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::cout << "[ figure ] voice into the stuck tunnel until the first drop: " << took.count() << " s\n";
  }

  CertAuthority ca_;
  ScriptedServer server_{ca_.IssueLocalhost(), StreamOptions{.receive_buffer = 4096, .max_segment = 1400}};
  std::unique_ptr<BridgeProcess> bridge_ = StartBridge(ca_.ca_file());
  std::mutex send_mu_;
  std::optional<VoicePump> pump_;
};

TEST_F(BridgeStall, CommandsBehindTunnelVoiceAreAnsweredWhileTheServerStopsReading) {
  auto state = TimedRequest(*bridge_, send_mu_, Cmd("get_state", 2), 1s);
  ASSERT_TRUE(state) << "get_state waited behind the voice";
  EXPECT_EQ(state->json.value("data", ""), "3");

  bridge_->Skip();
  auto bye = TimedRequest(*bridge_, send_mu_, Cmd("disconnect", 3), 1s);
  ASSERT_TRUE(bye) << "disconnect waited behind the voice";
  EXPECT_TRUE(bye->json.value("ok", false));
  EXPECT_EQ(States(bridge_->Lines()).back(), 0);

  pump_.reset();
  // The stuck write has ended with the connection: the program ends in order.
  ExpectOrderlyEnd(*bridge_);
}

// Mute and deafen wait for the stuck writer, not the caller: each is answered
// once it is queued, the request right behind it is not held up, and the
// server gets both messages once it reads again.
TEST_F(BridgeStall, SelfMuteAndDeafAreAnsweredAtOnceAndReachTheServerWhenItReadsAgain) {
  struct Case {
    Json request;
    std::uint64_t field;  // UserState's SelfMute (9) or SelfDeaf (10)
  } cases[] = {
      {Json{{"cmd", "self_mute"}, {"id", 10}, {"mute", true}}, 9},
      {Json{{"cmd", "self_deaf"}, {"id", 12}, {"deaf", true}}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const std::int64_t id = c.request.at("id").get<std::int64_t>();
    auto flag = TimedRequest(*bridge_, send_mu_, c.request, 1s);
    ASSERT_TRUE(flag) << "the command waited for the server";
    EXPECT_TRUE(flag->json.value("ok", false)) << flag->json.dump();
    auto state = TimedRequest(*bridge_, send_mu_, Cmd("get_state", id + 1), 1s);
    ASSERT_TRUE(state) << "get_state waited behind the command";
    EXPECT_EQ(state->json.value("data", ""), "3");
  }
  EXPECT_EQ(server_.CountFrames(kUserState), 0u);

  pump_.reset();
  server_.SetReading(true);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto frame = server_.WaitForFrame(kUserState, 10s, i);
    ASSERT_TRUE(frame) << "UserState " << i << " never reached the server";
    auto fields = frame->Decode();
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->Varint(1), 7u);  // the session of the handshake
    EXPECT_EQ(fields->Varint(cases[i].field), 1u);
  }
  EXPECT_EQ(server_.CountFrames(kUserState), std::size(cases));
  ExpectOrderlyEnd(*bridge_);
}

}  // namespace
}  // namespace kivo::integration
