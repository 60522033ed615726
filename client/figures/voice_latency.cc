// Measures the mouth-to-ear latency of the voice road through murmurd: a
// click is played into the microphone's feed, and one process records the
// feed's monitor and the speaker's monitor side by side, stamping every
// sample with the monotonic clock; the latency of a click is the time from
// its onset in the feed to its onset at the speaker. Prints the median of
// each minute (so that a latency that steps up as the call goes on shows),
// the median and spread over the whole call, and a breakdown of where the
// time goes, for each minute and for the whole. The latency moves in steps
// of one 10 ms period (a packet more or less held in the jitter queue, the
// ring's fill), so it also prints how many clicks fell on each step, and how
// full the ring and the jitter queue were when playback of the talker began.
//
// Usage: voice_latency [LENGTH] (needs pulseaudio, murmurd, sox). LENGTH is
// a count of clicks ("100") or a length in seconds ("180s"); 20 clicks when
// left out. Clicks come every 0.6 s.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "client/desktop/src/voice/playback.h"
#include "client/desktop/src/lib/testing/voice_rig.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace kt = kivo::testing;

constexpr std::uint32_t kRate = 48000;
constexpr double kClickSpacing = 0.6;  // seconds
constexpr std::size_t kChunk = 96;     // 2 ms reads

double Now() { return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count(); }

// The click count that LENGTH asks for; none when it is malformed.
std::optional<int> ParseLength(const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || value <= 0 || value > 36000) return std::nullopt;
  if (*end == 's' && end[1] == '\0') return std::max(1, static_cast<int>(value / kClickSpacing));
  if (*end == '\0' && value == std::floor(value)) return static_cast<int>(value);
  return std::nullopt;
}

// One monitor recorded with the capture time of every sample; keeps only the
// onsets: the first sample at or above `threshold` after at least `gap`
// seconds below it.
class OnsetRecorder {
 public:
  OnsetRecorder(const std::string& source, int threshold, double gap) : threshold_(threshold), gap_(gap) {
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
  ~OnsetRecorder() {
    stop_ = true;
    thread_.join();
    pa_simple_free(stream_);
  }
  std::vector<double> Onsets() const {
    std::lock_guard lock(mu_);
    return onsets_;
  }

 private:
  void Loop() {
    std::vector<std::int16_t> chunk(kChunk);
    while (!stop_) {
      int error = 0;
      if (pa_simple_read(stream_, chunk.data(), chunk.size() * 2, &error) < 0) return;
      const double latency = static_cast<double>(pa_simple_get_latency(stream_, &error)) / 1e6;
      const double last = Now() - latency;
      std::lock_guard lock(mu_);
      for (std::size_t j = 0; j < chunk.size(); ++j) {
        if (std::abs(int(chunk[j])) < threshold_) continue;
        const double stamp = last - static_cast<double>(chunk.size() - 1 - j) / kRate;
        if (stamp - last_loud_ > gap_) onsets_.push_back(stamp);
        last_loud_ = stamp;
      }
    }
  }

  const int threshold_;
  const double gap_;
  pa_simple* stream_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  double last_loud_ = -1e9;
  std::vector<double> onsets_;
  std::thread thread_;
};

// One reading of a quantity at an instant.
struct Reading {
  double at = 0.0;
  double value = 0.0;
};

// What the server holds of one of its streams (buffer plus device latency,
// ms), from `pactl list sink-inputs` or `source-outputs`; none when no
// stream has a property (its media or application name) of value `name`.
std::optional<double> ServerLatency(const kt::PulseServer& pulse, const std::string& kind, const std::string& name) {
  std::istringstream lines(pulse.Pactl({"list", kind}));
  std::string line;
  double buffer = 0.0, device = 0.0;
  std::optional<double> found;
  while (std::getline(lines, line)) {
    unsigned long long usec = 0;
    if (std::sscanf(line.c_str(), " Buffer Latency: %llu usec", &usec) == 1) buffer = double(usec) / 1000.0;
    if (std::sscanf(line.c_str(), " Sink Latency: %llu usec", &usec) == 1 ||
        std::sscanf(line.c_str(), " Source Latency: %llu usec", &usec) == 1) {
      device = double(usec) / 1000.0;
    }
    if (line.find(" = \"" + name + "\"") != std::string::npos) found = buffer + device;
  }
  return found;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}
double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * double(v.size() - 1) + 0.5)];
}

// The values of `readings` taken from `from` to `to` (seconds).
std::vector<double> Between(const std::vector<Reading>& readings, double from, double to) {
  std::vector<double> out;
  for (const Reading& r : readings) {
    if (r.at >= from && r.at < to) out.push_back(r.value);
  }
  return out;
}

// What B's side held while the clicks ran, sampled.
struct Sampled {
  std::vector<Reading> packets;  // jitter buffer entries
  std::vector<Reading> ring;     // playback ring samples
  std::vector<Reading> speaker;  // B's speaker stream in the server, ms
  std::vector<Reading> mic;      // A's microphone stream in the server, ms
};

// How many clicks fell on each 10 ms step (each latency rounded to the
// nearest 10 ms), lowest step first.
void PrintSteps(const std::vector<double>& latencies) {
  std::map<long, int> steps;
  for (double l : latencies) ++steps[std::lround(l / 10.0) * 10];
  std::printf("clicks on each 10 ms step:");
  for (const auto& [step, count] : steps) std::printf(" %ld ms: %d,", step, count);
  std::printf(" over %zu clicks\n", latencies.size());
}

// The first reading in which the talker's ring held samples: how full the
// ring and the jitter queue were as its playback began (within one 3 ms
// sampling period of the first refill).
void PrintPlaybackStart(const Sampled& s) {
  for (std::size_t i = 0; i < s.ring.size(); ++i) {
    if (s.ring[i].value <= 0.0) continue;
    std::printf("start of playback: ring %.0f samples (%.1f ms), jitter queue %.0f packets (%.0f ms)\n",
                s.ring[i].value, s.ring[i].value / 48.0, s.packets[i].value, s.packets[i].value * 10.0);
    return;
  }
  std::printf("start of playback: never seen (the ring stayed empty)\n");
}

void PrintBreakdown(const char* indent, const Sampled& s, double from, double to, double latency) {
  const double packets = Median(Between(s.packets, from, to)) * 10.0;
  const double ring = Median(Between(s.ring, from, to)) / 48.0;
  const double speaker = Median(Between(s.speaker, from, to));
  const double mic = Median(Between(s.mic, from, to));
  std::printf("%sjitter queue %.1f ms, ring %.1f ms, speaker stream in the server %.1f ms, microphone stream in the "
              "server %.1f ms, rest (capture period, encode, bridges, murmurd, decode) %.1f ms\n",
              indent, packets, ring, speaker, mic, latency - packets - ring - speaker - mic);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<int> clicks_wanted = argc > 1 ? ParseLength(argv[1]) : 20;
  if (argc > 2 || !clicks_wanted) {
    std::fprintf(stderr, "usage: voice_latency [CLICKS | SECONDSs]\n");
    return 2;
  }
  const int clicks_count = *clicks_wanted;
  try {
    desktop::voice::rig::TwoCores rig(KIVO_BRIDGE_PATH);
    kt::TempDir dir("kivo-latency");
    // 5 ms of 1 kHz at -3 dB every 0.6 s, then silence.
    std::vector<std::int16_t> clicks(static_cast<std::size_t>((clicks_count * kClickSpacing + 1.0) * kRate), 0);
    for (int c = 0; c < clicks_count; ++c) {
      const std::size_t at = static_cast<std::size_t>((0.5 + c * kClickSpacing) * kRate);
      for (std::size_t i = 0; i < 240; ++i) {
        clicks[at + i] = static_cast<std::int16_t>(23000 * std::sin(2 * M_PI * 1000.0 * double(i) / kRate));
      }
    }
    const std::string wav = dir.File("clicks.wav");
    kt::WriteWav(wav, clicks);

    // Sampled from before the audio starts, so that the start of the
    // talker's playback is seen; the server's streams only once the clicks
    // are near.
    desktop::voice::VoiceState& voice = *rig.b.app()->state().Get<desktop::voice::VoiceState>();
    Sampled sampled;
    std::atomic<bool> sampling{true};
    std::atomic<bool> asking_server{false};
    std::thread sampler([&] {
      for (int n = 0; sampling; ++n) {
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
        sampled.packets.push_back({Now(), packets});
        sampled.ring.push_back({Now(), ring});
        if (asking_server && n % 500 == 0) {  // every 1.5 s: pactl costs the server a little
          if (auto ms = ServerLatency(rig.pulse(), "sink-inputs", "KIVO speaker")) sampled.speaker.push_back({Now(), *ms});
          if (auto ms = ServerLatency(rig.pulse(), "source-outputs", "KIVO microphone")) sampled.mic.push_back({Now(), *ms});
        }
        std::this_thread::sleep_for(3ms);
      }
    });
    struct JoinSampler {  // also when a start below throws
      std::atomic<bool>& sampling;
      std::thread& sampler;
      ~JoinSampler() {
        sampling = false;
        if (sampler.joinable()) sampler.join();
      }
    } join_sampler{sampling, sampler};
    rig.StartAudio();
    std::this_thread::sleep_for(2s);  // past the devices' start-up
    OnsetRecorder feed("micsrc.monitor", 8000, 0.2);
    OnsetRecorder speaker("spk.monitor", 4000, 0.2);
    std::this_thread::sleep_for(500ms);
    asking_server = true;
    {
      kt::PulsePlayer player(rig.pulse(), wav);
      player.Wait(std::chrono::seconds(static_cast<int>(clicks_count * kClickSpacing) + 60));
    }
    std::this_thread::sleep_for(1s);
    sampling = false;
    sampler.join();

    const std::vector<double> said = feed.Onsets();
    const std::vector<double> heard = speaker.Onsets();
    std::vector<Reading> latencies;  // at the click's onset in the feed, ms
    for (double t : said) {
      auto it = std::lower_bound(heard.begin(), heard.end(), t);
      if (it != heard.end() && *it - t < 0.5) latencies.push_back({t, (*it - t) * 1000.0});
    }
    rig.StopAudio();
    std::printf("clicks fed %zu, heard %zu, paired %zu\n", said.size(), heard.size(), latencies.size());
    if (latencies.empty()) return 1;

    const double begin = said.front();
    std::map<int, std::vector<double>> minutes;
    std::vector<double> all;
    for (const Reading& r : latencies) {
      minutes[static_cast<int>((r.at - begin) / 60.0)].push_back(r.value);
      all.push_back(r.value);
    }
    for (const auto& [minute, values] : minutes) {
      std::printf("minute %d: median %.1f ms, p90 %.1f ms over %zu clicks\n", minute + 1, Median(values),
                  Quantile(values, 0.9), values.size());
      PrintBreakdown("  ", sampled, begin + minute * 60.0, begin + (minute + 1) * 60.0, Median(values));
    }
    std::printf("mouth-to-ear latency over %zu clicks: median %.1f ms, min %.1f, p10 %.1f, p90 %.1f, max %.1f ms"
                " (goal: median <= 75, p90 <= 85)\n",
                all.size(), Median(all), Quantile(all, 0.0), Quantile(all, 0.1), Quantile(all, 0.9),
                Quantile(all, 1.0));
    std::printf("each:");
    for (double l : all) std::printf(" %.1f", l);
    std::printf("\n");
    PrintSteps(all);
    PrintPlaybackStart(sampled);
    std::printf("breakdown (set by the program's own constants):\n");
    std::printf("  microphone period      10.0 ms (480 frames at 48 kHz, one Opus frame per period)\n");
    std::printf("  speaker stream         one 10.0 ms period kept in the server, half a period asked at a time\n");
    std::printf("  jitter start           3 packets or 60 ms after the first: 20 ms at a steady 10 ms pace\n");
    std::printf("  ring margin            1440 samples = 30.0 ms at 48 kHz\n");
    std::printf("breakdown (measured on B while the clicks ran, medians):\n");
    PrintBreakdown("  ", sampled, begin, 1e300, Median(all));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "voice_latency: %s\n", e.what());
    return 1;
  }
}
