// Costs on the audio paths: one talker's refill in a 10 ms speaker callback
// (with its Opus decode), the whole callback with 1, 4 and 16 talkers mixed
// (also with a volume on every talker, and with the limiter at work), the
// limiter alone, storing a received packet, and one 10 ms microphone block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <mutex>
#include <vector>

#include "client/desktop/src/voice/capture.h"
#include "client/desktop/src/voice/limiter.h"
#include "client/desktop/src/voice/playback.h"
#include "client/desktop/src/voice/playout.h"
#include "client/desktop/src/voice/testing/test_util.h"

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
  set_playback_rate(voice, static_cast<std::uint32_t>(device_rate));
  TalkerHandle talker = testing::AddTalker(voice);
  testing::PacketMaker maker;
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 100; ++i) packets.push_back(maker.Next());
  const auto frames = static_cast<std::size_t>(device_rate / 100.0);
  const std::size_t target = frames + 1440;

  std::int64_t seq = 0;
  for (; seq < 4; ++seq) push_voice_packet(voice, 1, seq, packets[static_cast<std::size_t>(seq)]);
  refill_playback_ring(voice, *talker, target);
  for (auto _ : state) {
    state.PauseTiming();
    push_voice_packet(voice, 1, seq, packets[static_cast<std::size_t>(seq) % packets.size()]);
    ++seq;
    {
      std::lock_guard lock(talker->ring.mu);
      auto& ring = talker->ring.value;
      ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(std::min(frames, ring.size())));
    }
    state.ResumeTiming();
    refill_playback_ring(voice, *talker, target);
  }
  state.counters["ring"] = static_cast<double>(testing::RingSize(*talker));
}
BENCHMARK(BM_RefillPlaybackRing)->Arg(48000)->Arg(44100)->Repetitions(10)->ReportAggregatesOnly(true);

// One 10 ms stereo speaker callback with `talkers` talking at once, each at
// 100 packets/s: before each callback every talker's next packet arrives
// (not timed), and the callback refills every ring (one decode each, and a
// conversion off 48 kHz) and mixes them.
void BM_OnPlaybackData(benchmark::State& state) {
  const auto talkers = static_cast<std::size_t>(state.range(0));
  const auto device_rate = static_cast<std::uint32_t>(state.range(1));
  testing::FakeClock clock;
  VoiceState voice(clock.clock());
  set_playback_rate(voice, device_rate);
  std::vector<std::vector<std::vector<std::uint8_t>>> packets(talkers);
  for (std::size_t t = 0; t < talkers; ++t) {
    testing::PacketMaker maker(220.0 + 55.0 * static_cast<double>(t));
    for (int i = 0; i < 100; ++i) packets[t].push_back(maker.Next(2000.0));
  }
  std::int64_t seq = 0;
  auto arrive = [&] {
    for (std::size_t t = 0; t < talkers; ++t) {
      push_voice_packet(voice, static_cast<std::int64_t>(t) + 1, seq, packets[t][static_cast<std::size_t>(seq) % 100]);
    }
    ++seq;
    clock.Advance(std::chrono::milliseconds(10));
  };
  std::vector<float> buffer(device_rate / 100 * 2);
  for (int i = 0; i < 4; ++i) arrive();
  on_playback_data(voice, 2, buffer);
  for (auto _ : state) {
    state.PauseTiming();
    arrive();
    state.ResumeTiming();
    on_playback_data(voice, 2, buffer);
  }
}
BENCHMARK(BM_OnPlaybackData)
    ->ArgNames({"talkers", "rate"})
    ->Args({1, 48000})
    ->Args({4, 48000})
    ->Args({16, 48000})
    ->Args({4, 44100})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The same callback at 48 kHz, by mix: 0 every talker at 0 dB and the sum
// within 16 bits (the limiter at rest: what the mix costs without either),
// 1 every talker at -6 dB, 2 every talker loud and at +12 dB, so that the
// limiter turns every callback down.
void BM_OnPlaybackDataMix(benchmark::State& state) {
  const auto talkers = static_cast<std::size_t>(state.range(0));
  const auto mix = state.range(1);
  testing::FakeClock clock;
  VoiceState voice(clock.clock());
  set_playback_rate(voice, 48000);
  const double amplitude = mix == 2 ? 16000.0 : 2000.0;
  std::vector<std::vector<std::vector<std::uint8_t>>> packets(talkers);
  for (std::size_t t = 0; t < talkers; ++t) {
    testing::PacketMaker maker(220.0 + 55.0 * static_cast<double>(t));
    for (int i = 0; i < 100; ++i) packets[t].push_back(maker.Next(amplitude));
    if (mix != 0) {
      (void)set_user_volume(voice, static_cast<std::int64_t>(t) + 1, {mix == 1 ? 0.5f : kMaxUserGain, false});
    }
  }
  std::int64_t seq = 0;
  auto arrive = [&] {
    for (std::size_t t = 0; t < talkers; ++t) {
      push_voice_packet(voice, static_cast<std::int64_t>(t) + 1, seq, packets[t][static_cast<std::size_t>(seq) % 100]);
    }
    ++seq;
    clock.Advance(std::chrono::milliseconds(10));
  };
  std::vector<float> buffer(480 * 2);
  for (int i = 0; i < 4; ++i) arrive();
  on_playback_data(voice, 2, buffer);
  for (auto _ : state) {
    state.PauseTiming();
    arrive();
    state.ResumeTiming();
    on_playback_data(voice, 2, buffer);
  }
  state.counters["limiter_gain"] = voice.limiter.gain();
}
BENCHMARK(BM_OnPlaybackDataMix)
    ->ArgNames({"talkers", "mix"})
    ->ArgsProduct({{1, 4, 16}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The limiter on one 10 ms block: at rest (the check alone), and at work.
void BM_Limiter(benchmark::State& state) {
  const bool loud = state.range(0) != 0;
  std::vector<float> block(480);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<float>((loud ? 90000.0 : 9000.0) * std::sin(2.0 * std::numbers::pi * 220.0 * i / 48000.0));
  }
  Limiter limiter;
  std::vector<float> work(block.size());
  for (auto _ : state) {
    work = block;
    limiter.Process(work);
    benchmark::DoNotOptimize(work.data());
  }
}
BENCHMARK(BM_Limiter)->ArgName("loud")->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PushVoicePacket(benchmark::State& state) {
  auto app = std::make_shared<platform::App>(nullptr, nullptr);
  auto voice = std::make_shared<VoiceState>();
  app->state().Manage(voice);
  testing::PacketMaker maker;
  std::vector<std::uint8_t> packet = maker.Next();
  std::int64_t seq = 0;
  for (auto _ : state) push_voice_packet(app, 1, seq++, packet);  // a full map: one eviction each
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
      while (setup.frames.RecvUntil(std::chrono::steady_clock::now(), &frame) == platform::FrameQueue::Wait::kItem) {
      }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_OnCaptureData)->Arg(48000)->Arg(44100)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace desktop::voice
