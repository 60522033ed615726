// Measures the mouth-to-ear latency of the voice road through murmurd: a
// click is played into the microphone's feed, and one process records the
// feed's monitor and the speaker's monitor side by side, stamping every
// sample with the monotonic clock; the latency of a click is the time from
// its onset in the feed to its onset at the speaker. Prints the median and
// spread over 20 clicks, and a breakdown of where the time goes.
//
// Usage: voice_latency (no arguments; needs pulseaudio, murmurd, sox).
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "client/desktop/src/voice/playback.h"
#include "client/desktop/src/voice/voice_rig.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace kt = kivo::testing;

constexpr std::uint32_t kRate = 48000;
constexpr int kClicks = 20;
constexpr double kClickSpacing = 0.6;  // seconds
constexpr std::size_t kChunk = 96;     // 2 ms reads

// One monitor recorded with the capture time of every sample.
class StampedRecorder {
 public:
  explicit StampedRecorder(const std::string& source) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = kChunk * 2;
    int error = 0;
    stream_ = pa_simple_new(nullptr, "kivo-latency", PA_STREAM_RECORD, source.c_str(), "probe", &spec, nullptr,
                            &attr, &error);
    if (stream_ == nullptr) throw std::runtime_error("cannot record " + source + ": " + pa_strerror(error));
    thread_ = std::thread([this] { Loop(); });
  }
  ~StampedRecorder() {
    stop_ = true;
    thread_.join();
    pa_simple_free(stream_);
  }
  // Capture instants (seconds on the steady clock) of the onsets: the first
  // sample above `threshold` after at least `gap` seconds below it.
  std::vector<double> Onsets(int threshold, double gap) const {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    double last_loud = -1e9;
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      if (std::abs(int(samples_[i])) < threshold) continue;
      if (stamps_[i] - last_loud > gap) out.push_back(stamps_[i]);
      last_loud = stamps_[i];
    }
    return out;
  }

 private:
  void Loop() {
    std::vector<std::int16_t> chunk(kChunk);
    while (!stop_) {
      int error = 0;
      if (pa_simple_read(stream_, chunk.data(), chunk.size() * 2, &error) < 0) return;
      const double now = std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
      const double latency = static_cast<double>(pa_simple_get_latency(stream_, &error)) / 1e6;
      std::lock_guard lock(mu_);
      for (std::size_t j = 0; j < chunk.size(); ++j) {
        samples_.push_back(chunk[j]);
        stamps_.push_back(now - latency - static_cast<double>(chunk.size() - 1 - j) / kRate);
      }
    }
  }

  pa_simple* stream_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::int16_t> samples_;
  std::vector<double> stamps_;
  std::thread thread_;
};

// Fill of B's jitter buffer (packets) and playback ring (samples), sampled.
struct Fill {
  std::vector<double> packets;
  std::vector<double> ring;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}
double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * double(v.size() - 1) + 0.5)];
}

}  // namespace

int main() {
  try {
    desktop::voice::rig::TwoCores rig(KIVO_BRIDGE_PATH);
    kt::TempDir dir("kivo-latency");
    // 20 clicks: 5 ms of 1 kHz at -3 dB, then silence.
    std::vector<std::int16_t> clicks(static_cast<std::size_t>((kClicks * kClickSpacing + 1.0) * kRate), 0);
    for (int c = 0; c < kClicks; ++c) {
      const std::size_t at = static_cast<std::size_t>((0.5 + c * kClickSpacing) * kRate);
      for (std::size_t i = 0; i < 240; ++i) {
        clicks[at + i] = static_cast<std::int16_t>(23000 * std::sin(2 * M_PI * 1000.0 * double(i) / kRate));
      }
    }
    const std::string wav = dir.File("clicks.wav");
    kt::WriteWav(wav, clicks);

    rig.StartAudio();
    std::this_thread::sleep_for(2s);  // past the devices' start-up
    StampedRecorder feed("micsrc.monitor");
    StampedRecorder speaker("spk.monitor");
    std::this_thread::sleep_for(500ms);

    desktop::voice::VoiceState& voice = *rig.b.app()->state().Get<desktop::voice::VoiceState>();
    Fill fill;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        // B hears A alone: the sums over its talkers are A's.
        std::array<desktop::voice::TalkerHandle, desktop::voice::kMaxTalkers> talkers;
        const std::size_t count = desktop::voice::snapshot_talkers(voice, talkers);
        double packets = 0.0, ring = 0.0;
        for (std::size_t t = 0; t < count; ++t) {
          {
            std::lock_guard lock(talkers[t]->jitter.mu);
            packets += static_cast<double>(talkers[t]->jitter.value.packets.size());
          }
          std::lock_guard lock(talkers[t]->ring.mu);
          ring += static_cast<double>(talkers[t]->ring.value.size());
        }
        fill.packets.push_back(packets);
        fill.ring.push_back(ring);
        std::this_thread::sleep_for(3ms);
      }
    });
    {
      kt::PulsePlayer player(rig.pulse(), wav);
      player.Wait(60s);
    }
    std::this_thread::sleep_for(1s);
    sampling = false;
    sampler.join();

    const std::vector<double> said = feed.Onsets(8000, 0.2);
    const std::vector<double> heard = speaker.Onsets(4000, 0.2);
    std::vector<double> latencies;
    for (double t : said) {
      auto it = std::lower_bound(heard.begin(), heard.end(), t);
      if (it != heard.end() && *it - t < 0.5) latencies.push_back((*it - t) * 1000.0);
    }
    rig.StopAudio();
    std::printf("clicks fed %zu, heard %zu, paired %zu\n", said.size(), heard.size(), latencies.size());
    if (latencies.empty()) return 1;
    std::printf("mouth-to-ear latency over %zu clicks: median %.1f ms, min %.1f, p10 %.1f, p90 %.1f, max %.1f ms\n",
                latencies.size(), Median(latencies), Quantile(latencies, 0.0), Quantile(latencies, 0.1),
                Quantile(latencies, 0.9), Quantile(latencies, 1.0));
    std::printf("each:");
    for (double l : latencies) std::printf(" %.1f", l);
    std::printf("\n");
    std::printf("breakdown (fixed by the design):\n");
    std::printf("  microphone period      10.0 ms (480 frames at 48 kHz, one Opus frame per period)\n");
    std::printf("  speaker periods        10.0 ms each, 2 kept in the server (<= 20 ms)\n");
    std::printf("  jitter start           3 packets or 60 ms after the first: 20 ms at a steady 10 ms pace\n");
    std::printf("  ring margin            1440 samples = 30.0 ms at 48 kHz\n");
    std::printf("breakdown (measured on B while the clicks ran):\n");
    std::printf("  jitter buffer queue    median %.1f packets = %.1f ms\n", Median(fill.packets),
                Median(fill.packets) * 10.0);
    std::printf("  playback ring          median %.0f samples = %.1f ms\n", Median(fill.ring),
                Median(fill.ring) / 48.0);
    std::printf("  rest (capture, bridges, server, speaker buffer): %.1f ms\n",
                Median(latencies) - Median(fill.packets) * 10.0 - Median(fill.ring) / 48.0);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "voice_latency: %s\n", e.what());
    return 1;
  }
}
