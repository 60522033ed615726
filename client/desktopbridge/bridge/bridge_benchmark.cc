// The front's per-frame paths: one "send_voice" line in (decode, base64, the
// client call) and one "voice_packet" event out (base64, escaping, write).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/common/base64/base64.h"
#include "client/desktopbridge/bridge/bridge.h"

namespace desktopbridge::bridge {
namespace {

// A client that only counts frames.
class countingClient final : public mumblelib::MumbleClient {
 public:
  // Both connect stubs succeed at once, so a benchmark never touches the network.
  mumble::Error Connect(std::string_view, std::int64_t, std::string, std::string) override {
    return {};
  }
  mumble::Error ConnectTrusting(std::string_view, std::int64_t, std::string, std::string,
                                std::string) override {
    return {};
  }
  void Disconnect() override {}
  mumble::Error SendSelfMute(bool) override { return {}; }
  mumble::Error SendSelfDeaf(bool) override { return {}; }
  mumble::Error SendTextMessage(std::string_view) override { return {}; }
  mumble::Error JoinChannel(std::uint32_t) override { return {}; }
  // Always reports state 3.
  int GetConnectionState() override { return 3; }
  void SetVoiceDebug(bool) override {}
  std::string GetChannelsJSON() override { return "[]"; }
  std::string GetUsersJSON() override { return "[]"; }
  void SetVoiceTarget(std::uint8_t) override {}
  // Tallying the frame sizes gives the loop a result that DoNotOptimize can keep alive.
  mumble::Error SendVoiceFrame(std::span<const std::uint8_t> opus) override {
    bytes += opus.size();
    return {};
  }
  // Counted like a plain frame.
  mumble::Error SendLastVoiceFrame(std::span<const std::uint8_t> opus) override { return SendVoiceFrame(opus); }
  void AdvanceVoiceSequence() override {}
  std::size_t bytes = 0;
};

// Filler bytes that vary along the frame: i * 131 + 7 wraps modulo 256, so base64 sees mixed
// values rather than a run of one byte.
std::vector<std::uint8_t> Frame(std::size_t n) {
  std::vector<std::uint8_t> f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return f;
}

// A 10 ms Opus frame at 40 kbit/s is about 50 bytes; 4000 is the largest.
void BM_SendVoiceLine(benchmark::State& state) {
  // The request line is built once, outside the timed loop, so only decoding and dispatch are
  // measured.
  const std::string line = R"({"cmd":"send_voice","opus_b64":")" +
                           kivo::base64::Encode(Frame(static_cast<std::size_t>(state.range(0)))) +
                           "\"}";
  // Writes go to /dev/null, which keeps the cost of the write call while nothing piles up.
  const int devnull = ::open("/dev/null", O_WRONLY);
  const LineWriter out(devnull);
  std::mutex outMu;
  countingClient client;
  // send_voice writes no reply, so each iteration is JSON decode, base64 decode and one counted
  // client call.
  for (auto _ : state) HandleLine(line, client, out, outMu);
  benchmark::DoNotOptimize(client.bytes);
  state.SetItemsProcessed(state.iterations());
  ::close(devnull);
}
// 50 bytes is a typical frame and 4000 the largest.
BENCHMARK(BM_SendVoiceLine)->Arg(50)->Arg(4000);

void BM_VoicePacketEvent(benchmark::State& state) {
  const std::vector<std::uint8_t> frame = Frame(static_cast<std::size_t>(state.range(0)));
  const int devnull = ::open("/dev/null", O_WRONLY);
  const LineWriter out(devnull);
  std::mutex outMu;
  // The real event path: pushEvent, base64, JSON escaping and a locked write.
  stdoutCallbacks callbacks(out, outMu);
  std::int64_t seq = 0;
  // The sequence changes on each call so every event line is distinct, and so is the length of its
  // number.
  for (auto _ : state) callbacks.OnVoicePacket(12, ++seq, frame);
  state.SetItemsProcessed(state.iterations());
  ::close(devnull);
}
BENCHMARK(BM_VoicePacketEvent)->Arg(50)->Arg(4000);

}  // namespace
}  // namespace desktopbridge::bridge
