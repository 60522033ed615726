// The speech detector's cost per 10 ms frame, and one quiet 10 ms
// microphone block (48 kHz mono, low noise) in each transmit mode: what an
// idle microphone costs in a call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "client/desktop/src/voice/capture.h"
#include "client/desktop/src/voice/transmit.h"

namespace desktop::voice {
namespace {

constexpr std::size_t kBlocks = 64;

// Low white noise, about -60 dB below full scale.
std::vector<std::int16_t> QuietPcm() {
  std::mt19937 random(3);
  std::normal_distribution<double> sample(0.0, 33.0);
  std::vector<std::int16_t> pcm(kFrameSamples * kBlocks);
  for (std::int16_t& s : pcm) s = static_cast<std::int16_t>(sample(random));
  return pcm;
}

void BM_SpeechDetector(benchmark::State& state) {
  SpeechDetector detector = SpeechDetector::Create().value();
  const std::vector<std::int16_t> pcm = QuietPcm();
  std::size_t block = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        detector.SpeechPercent(std::span(pcm).subspan((block++ % kBlocks) * kFrameSamples, kFrameSamples)));
  }
}
BENCHMARK(BM_SpeechDetector)->Repetitions(5)->ReportAggregatesOnly(true);

// Arg: the TransmitMode. Continuous encodes every frame; voice activity runs
// the detector and sends nothing; push to talk, not held, only measures the
// level.
void BM_QuietCaptureBlock(benchmark::State& state) {
  auto control = std::make_shared<TransmitControl>();
  control->mode.store(static_cast<int>(state.range(0)));
  CaptureSetup setup = build_capture_pipeline(48000, 1, nullptr, control).value();
  std::vector<float> pcm;
  for (std::int16_t s : QuietPcm()) pcm.push_back(static_cast<float>(s) / 32768.0f);
  std::size_t block = 0;
  for (auto _ : state) {
    on_capture_data(setup.pipeline, std::span(pcm).subspan((block % kBlocks) * kFrameSamples, kFrameSamples));
    if (++block % 1024 == 0) {
      state.PauseTiming();
      std::vector<std::uint8_t> frame;
      while (setup.frames.RecvUntil(std::chrono::steady_clock::now(), &frame) == platform::FrameQueue::Wait::kItem) {
      }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_QuietCaptureBlock)
    ->ArgName("mode")
    ->Arg(static_cast<int>(TransmitMode::kContinuous))
    ->Arg(static_cast<int>(TransmitMode::kVoiceActivity))
    ->Arg(static_cast<int>(TransmitMode::kPushToTalk))
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace desktop::voice
