// The bridge's two hot paths: one received "voice_packet" line through the
// reader (UTF-8 decoding, trimming, JSON, base64, the page event's JSON, up
// to the voice sink; the jitter buffer behind it has a benchmark of its own
// in voice_benchmark), and one request's round trip to a live sidecar.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client/common/base64/base64.h"
#include "client/desktop/src/bridge/bridge.h"
#include "client/desktop/src/bridge/reader.h"
#include "client/desktop/src/bridge/testing/test_host.h"


namespace desktop::bridge {
namespace {

// A host that takes every event and does nothing with it, so that only the
// bridge's own work is measured.
class DiscardingSink : public platform::EventSink {
 public:
  platform::Status Emit(std::string_view, std::string payload) override {
    benchmark::DoNotOptimize(payload.data());
    return platform::Ok();
  }
};

void BM_ReaderVoicePacketLine(benchmark::State& state) {
  auto app = std::make_shared<platform::App>(std::make_shared<DiscardingSink>(),
                                             std::make_shared<platform::ChildProcesses>(std::vector<std::string>{}));
  // keeps the frame from being optimised away, as a jitter buffer would
  const VoicePacketSink sink = [](const platform::AppHandle&, std::int64_t, std::int64_t,
                                  std::span<const std::uint8_t> data) { benchmark::DoNotOptimize(data.data()); };
  app->state().Manage(std::make_shared<BridgeState>(sink));
  // a typical 10 ms Opus frame of speech at 40 kbit/s: about 50 bytes
  std::vector<std::uint8_t> frame(52);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::string head = R"({"type":"event","event":"voice_packet","session":12,"sequence":)";
  const std::string tail = R"(,"data":")" + kivo::base64::Encode(frame) + "\"}\n";
  platform::ChildEvent event{platform::ChildEvent::Kind::kStdout, {}};
  std::int64_t sequence = 1;
  for (auto _ : state) {
    event.text = head;
    event.text += std::to_string(sequence++);
    event.text += tail;
    handle_child_event(app, event, sink);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReaderVoicePacketLine)->Repetitions(5);

void BM_BridgeRequestRoundTrip(benchmark::State& state) {
  testing::ProgramDir dir;
  dir.Install(testing::FakeSidecarPath());
  testing::TestHost host(dir.path());
  if (!bridge_request(host.app(), "warm_up", nlohmann::json::object()).ok()) {
    state.SkipWithError("the stand-in sidecar did not answer");
    return;
  }
  for (auto _ : state) {
    auto r = bridge_request(host.app(), "get_state", nlohmann::json::object());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BridgeRequestRoundTrip)->Repetitions(5)->UseRealTime();

}  // namespace
}  // namespace desktop::bridge
