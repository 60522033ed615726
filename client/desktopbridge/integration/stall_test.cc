// kivo-bridge in front of a server that stops reading while voice goes
// through the TLS tunnel: the commands written behind the voice are still
// answered, and "disconnect" ends the stuck connection.
#include <iostream>
#include <mutex>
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

TEST(BridgeStall, CommandsBehindTunnelVoiceAreAnsweredWhileTheServerStopsReading) {
  CertAuthority ca;
  ScriptedServer server(ca.IssueLocalhost(), StreamOptions{.receive_buffer = 4096, .max_segment = 1400});
  server.SetUdpEcho(false);  // UDP never proves itself: voice takes the tunnel
  auto bridge = StartBridge(ca.ca_file());
  ASSERT_TRUE(bridge->SendJson(ConnectRequest(1, server.port(), "kivo")));
  ASSERT_TRUE(server.WaitForClient()) << server.last_tls_error();
  ASSERT_TRUE(server.Handshake());
  ASSERT_TRUE(bridge->WaitForState(3)) << bridge->Transcript();

  server.SetReading(false);
  std::mutex send_mu;
  {
    VoicePump pump(*bridge, send_mu);
    // Voice is dropped once the tunnel writer has been stuck in a write for
    // longer than its queue holds.
    ASSERT_TRUE(bridge->WaitForStderr("[MUMBLELIB] tunnel voice dropped", 30s)) << bridge->Transcript();

    auto state = TimedRequest(*bridge, send_mu, Cmd("get_state", 2), 1s);
    ASSERT_TRUE(state) << "get_state waited behind the voice";
    EXPECT_EQ(state->json.value("data", ""), "3");

    bridge->Skip();
    auto bye = TimedRequest(*bridge, send_mu, Cmd("disconnect", 3), 1s);
    ASSERT_TRUE(bye) << "disconnect waited behind the voice";
    EXPECT_TRUE(bye->json.value("ok", false));
    EXPECT_EQ(States(bridge->Lines()).back(), 0);
  }
  // The stuck write has ended with the connection: the program ends in order.
  ExpectOrderlyEnd(*bridge);
}

}  // namespace
}  // namespace kivo::integration
