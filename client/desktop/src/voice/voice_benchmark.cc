// Costs on the audio paths: one 10 ms speaker callback's refill (with its
// Opus decode), storing a received packet, and one 10 ms microphone block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <mutex>
#include <vector>

#include "client/desktop/src/voice/capture.h"
#include "client/desktop/src/voice/playout.h"
#include "client/desktop/src/voice/test_util.h"

namespace desktop::voice {
namespace {

constexpr std::size_t kCallbackFrames = 480;

// Packets arrive in time: before each callback one more is queued, so each
// refill decodes one packet (and converts it when the device is not at
// 48 kHz). Arrival and the device's draining of the ring are not timed.
void BM_RefillPlaybackRing(benchmark::State& state) {
  const double device_rate = static_cast<double>(state.range(0));
  testing::FakeClock clock;
  VoiceState voice(clock.clock());
  voice.decoder.value = Decoder::Create().value();
  if (device_rate != 48000.0) voice.playback_resampler.value = build_resampler(device_rate / 48000.0, 480).value();
  testing::PacketMaker maker;
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 100; ++i) packets.push_back(maker.Next());
  const auto frames = static_cast<std::size_t>(device_rate / 100.0);
  const std::size_t target = frames + 1440;

  std::int64_t seq = 0;
  for (; seq < 4; ++seq) push_voice_packet(voice, seq, packets[static_cast<std::size_t>(seq)]);
  refill_playback_ring(voice, target);
  for (auto _ : state) {
    state.PauseTiming();
    push_voice_packet(voice, seq, packets[static_cast<std::size_t>(seq) % packets.size()]);
    ++seq;
    {
      std::lock_guard lock(voice.playback_ring->mu);
      auto& ring = voice.playback_ring->value;
      ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(std::min(frames, ring.size())));
    }
    state.ResumeTiming();
    refill_playback_ring(voice, target);
  }
  state.counters["ring"] = static_cast<double>(testing::RingSize(voice));
}
BENCHMARK(BM_RefillPlaybackRing)->Arg(48000)->Arg(44100)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_PushVoicePacket(benchmark::State& state) {
  auto app = std::make_shared<platform::App>(nullptr, nullptr);
  auto voice = std::make_shared<VoiceState>();
  app->state().Manage(voice);
  testing::PacketMaker maker;
  std::vector<std::uint8_t> packet = maker.Next();
  std::int64_t seq = 0;
  for (auto _ : state) push_voice_packet(app, seq++, packet);  // a full map: one eviction each
}
BENCHMARK(BM_PushVoicePacket)->Repetitions(10)->ReportAggregatesOnly(true);

// A stereo microphone block of 10 ms: down-mix, conversion away from
// 48 kHz, and one Opus encode per 480 samples.
void BM_OnCaptureData(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  CaptureSetup setup = build_capture_pipeline(rate, 2).value();
  const std::size_t frames = rate / 100;
  constexpr std::size_t kBlocks = 64;
  std::vector<float> tone(frames * 2 * kBlocks);
  for (std::size_t f = 0; f < frames * kBlocks; ++f) {
    tone[2 * f] = tone[2 * f + 1] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * f / rate));
  }
  std::size_t block = 0;
  for (auto _ : state) {
    on_capture_data(setup.pipeline, std::span(tone).subspan((block % kBlocks) * frames * 2, frames * 2));
    if (++block % 1024 == 0) {
      state.PauseTiming();
      std::vector<std::uint8_t> frame;
      while (setup.frames.RecvUntil(std::chrono::steady_clock::now(), &frame) == FrameQueue::Wait::kItem) {
      }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_OnCaptureData)->Arg(48000)->Arg(44100)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace desktop::voice
