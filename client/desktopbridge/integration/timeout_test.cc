// The 30-second read deadline: a server that falls silent ends the session.
// It costs half a minute, so it is tested once, in a suite of its own.
#include "client/desktopbridge/integration/suite.h"

namespace kivo::integration {
namespace {

TEST(BridgeSilence, ServerSilentForThirtySecondsEndsTheSession) {
  CertAuthority ca;
  ScriptedServer server(ca.IssueLocalhost());
  auto bridge = StartBridge(ca.ca_file());
  ASSERT_TRUE(bridge->SendJson(ConnectRequest(1, server.port(), "kivo")));
  ASSERT_TRUE(server.WaitForClient());
  server.SetAnswerPings(false);
  server.SetUdpEcho(false);
  ASSERT_TRUE(server.Handshake());
  ASSERT_TRUE(bridge->WaitForState(3)) << bridge->Transcript();
  const auto last_frame = std::chrono::steady_clock::now();

  // The keepalive still pings after 15 s, with the time of day in ms.
  auto ping = server.WaitForFrame(kPing, 20s);
  ASSERT_TRUE(ping);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto stamp = static_cast<std::int64_t>(ping->Decode()->Varint(1));
  EXPECT_LT(std::abs(now_ms - stamp), 5000);

  auto error = bridge->WaitForEvent("error", 40s);
  ASSERT_TRUE(error) << bridge->Transcript();
  // Not the 15 s keepalive period: the 30 s deadline from the last frame.
  EXPECT_GT(error->at - last_frame, 25s);
  EXPECT_FALSE(error->json.value("message", "").empty());
  auto ended = bridge->WaitForEvent("connection_ended");
  ASSERT_TRUE(ended) << bridge->Transcript();
  EXPECT_EQ(ended->json.value("reason", ""), "timeout");
  EXPECT_EQ(ended->json.value("message", ""), error->json.value("message", "x"));
  EXPECT_EQ(States(bridge->Collect(500ms)), (std::vector<int>{4, 0}));
  ExpectOrderlyEnd(*bridge);
}

}  // namespace
}  // namespace kivo::integration
