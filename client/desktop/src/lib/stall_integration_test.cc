// The page commands in front of a stalled server: the real kivo-bridge as the
// sidecar of an in-process host, connected to the scripted server, which
// stops reading while the uplink sends voice through the TLS tunnel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "client/desktop/src/bridge/test_host.h"
#include "client/desktop/src/bridge/uplink.h"
#include "client/desktop/src/lib/call_recorder.h"
#include "client/testing/scripted_server.h"

namespace desktop::lib {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class CommandsOnStalledServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new kivo::testing::CertAuthority();
    // inherited by the kivo-bridge the host starts
    setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  CommandsOnStalledServer() { dir_.Install(KIVO_BRIDGE_PATH); }

  static inline kivo::testing::CertAuthority* ca_ = nullptr;
  // A small window: the client's send buffer fills within seconds.
  kivo::testing::ScriptedServer server_{ca_->IssueLocalhost(),
                                        kivo::testing::StreamOptions{.receive_buffer = 4096, .max_segment = 1400}};
  bridge::testing::ProgramDir dir_;
  bridge::testing::TestHost host_{dir_.path()};
};

TEST_F(CommandsOnStalledServer, GetStateAndDisconnectAnswerWhileTheUplinkSendsIntoAStuckTunnel) {
  server_.SetUdpEcho(false);  // UDP never proves itself: voice takes the tunnel
  bool logged_in = false;
  std::thread login([&] { logged_in = server_.WaitForClient() && server_.Handshake(); });
  auto connected = testing::Call(host_.app(), "kivo_connect",
                                 json{{"host", "127.0.0.1"}, {"port", server_.port()}, {"username", "kivo"}, {"password", ""}});
  login.join();
  ASSERT_TRUE(logged_in) << server_.last_tls_error();
  ASSERT_TRUE(connected && connected->resolved) << (connected ? connected->value.dump() : "no answer");
  ASSERT_TRUE(host_.events().WaitFor(
      [](const json& e) { return e.value("event", "") == "state_change" && e.value("state", 0) == 3; }, 10s));

  server_.SetReading(false);
  auto [frames, receiver] = bridge::FrameQueue::Make();
  std::thread uplink([&, rx = std::move(receiver)]() mutable { bridge::voice_uplink_task(host_.app(), std::move(rx)); });
  std::jthread capture([&frames](std::stop_token stop) {  // 100 frames a second, as the microphone makes them
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      frames.Send(std::vector<std::uint8_t>(400, 0x5A));
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });
  // The sidecar drops voice once its tunnel writer has been stuck for longer
  // than its queue holds.
  EXPECT_TRUE(host_.events().WaitFor(
      [](const json& e) {
        return e.value("event", "") == "bridge_stderr" &&
               e.value("message", "").find("[MUMBLELIB] tunnel voice dropped") != std::string::npos;
      },
      30s));

  struct Case {
    const char* command;
    json answer;
  } cases[] = {{"kivo_get_state", 3}, {"kivo_disconnect", nullptr}, {"kivo_get_state", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    testing::PageCall call(host_.app(), c.command, json::object());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(call.Dispatch());
    auto answer = call.Wait(1s);
    ASSERT_TRUE(answer) << "no answer within 1 s";
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::cout << "[ figure ] " << c.command << " while the uplink sends into a stuck tunnel: " << took.count()
              << " ms\n";
    EXPECT_TRUE(answer->resolved) << answer->value;
    EXPECT_EQ(answer->value, c.answer);
  }

  capture.request_stop();
  capture.join();
  frames.Reset();
  uplink.join();
}

}  // namespace
}  // namespace desktop::lib
