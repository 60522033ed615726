// Several people talking to one listener through murmurd. The listener is
// the real voice engine: an in-process desktop core with its own kivo-bridge,
// playing to a private PulseAudio daemon whose speaker is recorded with the
// monotonic time of every sample. The talkers are two other clients, each
// its own kivo-bridge fed with libopus frames of a tone (440 Hz and 660 Hz),
// one frame every 10 ms. Both at once, both tones must sound together at no
// less than half the level they were sent with; one after the other, after a
// reconnect and after a pause with a sequence jump, a talker must be heard
// within 300 ms of its first packet.
//
// On a loaded machine the virtual devices now and then lose a stretch of
// audio (the daemon's timer runs late) and the sound breaks up for reasons
// of the rig's own; so each measurement may be taken up to three times and
// must succeed once. The faults these cases catch fail every time.
#include <unistd.h>

#include <pulse/error.h>
#include <pulse/simple.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/common/base64/base64.h"
#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/lib/testing/trusting_ca.h"
#include "client/desktop/src/voice/testing/test_util.h"
#include "client/testing/bridge_process.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/pulse_fixture.h"

namespace desktop::voice {
namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace kt = kivo::testing;

constexpr double kRate = 48000.0;
constexpr double kSentLevel = 8000.0;  // each tone's amplitude at the talker's encoder
constexpr std::size_t kWindow = 960;   // 20 ms
constexpr double kHeardWithin = 0.3;   // seconds after a talker's first packet

double Seconds(SteadyClock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }
SteadyClock::time_point At(double seconds) {
  return SteadyClock::time_point(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds)));
}

// The speaker's monitor, recorded with the monotonic time at which the
// speaker played each sample. A sample was played before every read that
// delivered it or a later one, by at least the samples between: its time is
// the least of those bounds. That holds also when the server delivers a
// stretch in one burst or drops one, where its latency report can be off by
// a second.
class StampedRecorder {
 public:
  StampedRecorder() {
    pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(kRate), 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = kChunk * 2;
    int error = 0;
    stream_ = pa_simple_new(nullptr, "kivo-talkers", PA_STREAM_RECORD, "spk.monitor", "speaker", &spec, nullptr,
                            &attr, &error);
    if (stream_ == nullptr) throw std::runtime_error(std::string("cannot record the speaker: ") + pa_strerror(error));
    thread_ = std::thread([this] { Loop(); });
  }
  ~StampedRecorder() {
    stop_ = true;
    thread_.join();
    pa_simple_free(stream_);
  }

  // The samples played from `from` on (seconds on the monotonic clock), and
  // the time of the first of them.
  std::pair<std::vector<std::int16_t>, double> From(double from) const {
    std::lock_guard lock(mu_);
    constexpr double kChunkSeconds = static_cast<double>(kChunk) / kRate;
    // When the last sample of each chunk was played, ascending.
    std::vector<double> played(reads_.size());
    double bound = std::numeric_limits<double>::infinity();
    for (std::size_t k = reads_.size(); k-- > 0;) played[k] = bound = std::min(reads_[k], bound - kChunkSeconds);
    for (std::size_t k = 0; k < played.size(); ++k) {
      for (std::size_t j = 0; j < kChunk; ++j) {
        const double at = played[k] - static_cast<double>(kChunk - 1 - j) / kRate;
        if (at < from) continue;
        const auto first = samples_.begin() + static_cast<std::ptrdiff_t>(k * kChunk + j);
        return {std::vector<std::int16_t>(first, samples_.end()), at};
      }
    }
    return {{}, from};
  }

  // Waits, for at most `limit`, until what was played up to `until`
  // (seconds on the monotonic clock) has been read; whether it was.
  bool WaitRecorded(double until, std::chrono::milliseconds limit) const {
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!reads_.empty() && reads_.back() >= until) return true;
      }
      if (SteadyClock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static constexpr std::size_t kChunk = 96;  // 2 ms reads

  void Loop() {
    std::vector<std::int16_t> chunk(kChunk);
    while (!stop_) {
      int error = 0;
      if (pa_simple_read(stream_, chunk.data(), chunk.size() * 2, &error) < 0) return;
      const double now = Seconds(SteadyClock::now());
      std::lock_guard lock(mu_);
      samples_.insert(samples_.end(), chunk.begin(), chunk.end());
      reads_.push_back(now);
    }
  }

  pa_simple* stream_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::int16_t> samples_;
  std::vector<double> reads_;  // when each chunk was read
  std::thread thread_;
};

// The amplitude of `frequency` in `samples` (a Hann-windowed single DFT
// bin): about kSentLevel for the tone as sent, near 0 without it.
double ToneLevel(std::span<const std::int16_t> samples, double frequency) {
  double re = 0.0, im = 0.0, weight = 0.0;
  const double n = static_cast<double>(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (n - 1.0));
    const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / kRate;
    re += w * samples[i] * std::cos(phase);
    im += w * samples[i] * std::sin(phase);
    weight += w;
  }
  return weight > 0.0 ? 2.0 * std::sqrt(re * re + im * im) / weight : 0.0;
}

double Rms(std::span<const std::int16_t> samples) {
  double sum = 0.0;
  for (std::int16_t s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// When the speaker began to play `frequency` at no less than half its sent
// level and held it for 100 ms, from `from` on: the time of the last sample
// of the first 20 ms window of that stretch (windows 5 ms apart). Loss
// concealment, which sounds the last tone on for a frame or two, does not
// count. None when it never did.
std::optional<double> HeardAt(const StampedRecorder& speaker, double frequency, double from) {
  constexpr std::size_t kStep = kWindow / 4, kHeld = 17;  // windows starting within 80 ms
  auto [samples, first] = speaker.From(from);
  std::size_t loud_run = 0;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kStep) {
    const bool loud = ToneLevel(std::span(samples).subspan(at, kWindow), frequency) >= kSentLevel / 2;
    loud_run = loud ? loud_run + 1 : 0;
    if (loud_run == kHeld) return first + static_cast<double>(at - (kHeld - 1) * kStep + kWindow) / kRate;
  }
  return std::nullopt;
}

// The first and the last frame of a spurt of talking, as sent.
struct Spurt {
  double first = 0.0;
  double last = 0.0;
};

// Another client: a kivo-bridge of its own, connected to murmurd and fed
// with libopus frames of a tone.
class ToneTalker {
 public:
  ToneTalker(double frequency, std::string name, int port, std::string ca_file)
      : frequency_(frequency), name_(std::move(name)), port_(port), ca_file_(std::move(ca_file)) {
    Restart();
  }

  // A new kivo-bridge, connected: its sequence numbers start at 0 again.
  void Restart() {
    bridge_.reset();
    bridge_.emplace(KIVO_BRIDGE_PATH, std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_file_}});
    Connect();
  }
  void Connect() {
    auto reply = bridge_->Request({{"cmd", "connect"}, {"id", ++id_}, {"host", "127.0.0.1"}, {"port", port_},
                                   {"username", name_}, {"password", ""}});
    if (!reply || !reply->json.value("ok", false)) {
      throw std::runtime_error(name_ + " did not connect: " + bridge_->Transcript());
    }
  }
  void Disconnect() {
    if (!bridge_->Request({{"cmd", "disconnect"}, {"id", ++id_}})) throw std::runtime_error(name_ + ": no reply");
  }
  // The next frame's sequence number lies `n` further on.
  void SkipSequence(int n) {
    for (int i = 0; i < n; ++i) bridge_->SendJson({{"cmd", "advance_voice_sequence"}});
  }

  // Sends `length` of the tone, one frame every 10 ms (late frames go at
  // once, as a busy capture thread would send them).
  Spurt Talk(std::chrono::milliseconds length) {
    Spurt spurt;
    const auto begin = SteadyClock::now();
    const auto frames = length / 10ms;
    for (std::int64_t i = 0; i < frames; ++i) {
      std::this_thread::sleep_until(begin + i * 10ms);
      const std::vector<std::uint8_t> frame = maker_.Next(kSentLevel);
      bridge_->SendJson({{"cmd", "send_voice"}, {"opus_b64", kivo::base64::Encode(frame)}});
      spurt.last = Seconds(SteadyClock::now());
      if (i == 0) spurt.first = spurt.last;
    }
    return spurt;
  }

 private:
  double frequency_;
  std::string name_;
  int port_;
  std::string ca_file_;
  std::int64_t id_ = 0;
  testing::PacketMaker maker_{frequency_};
  std::optional<kt::BridgeProcess> bridge_;
};

// The cases connect often from 127.0.0.1.
kt::MurmurOptions NoAutoban() {
  kt::MurmurOptions options;
  options.autoban = false;
  return options;
}

bool IsConnected(const json& e) { return e.value("event", "") == "state_change" && e.value("state", 0) == 3; }

class VoiceTalkers : public lib::testing::TrustingTestCa {
 protected:
  // One rig for the suite: the daemon, murmurd and the listener with its
  // speaker recorded. The cases leave it as they found it (their talkers
  // leave with them) and are timed from their own spurts, so none starts
  // them again.
  struct Rig {
    Rig() {
      pulse.UseInThisProcess();
      murmur.Start();
      dir.Install(KIVO_BRIDGE_PATH);
      listener.emplace(dir.path());
      Call(*listener, "kivo_connect",
           {{"host", "127.0.0.1"}, {"port", murmur.port()}, {"username", "listener"}, {"password", ""}});
      if (!listener->events().WaitFor(IsConnected, 15s)) throw std::runtime_error("listener: " + murmur.Log());
      Call(*listener, "kivo_voice_start_playback");
      const auto opened_by = SteadyClock::now() + 10s;
      while (pulse.CountStreams("sink-inputs", getpid()) != 1) {
        if (SteadyClock::now() >= opened_by) throw std::runtime_error("the listener's speaker did not open");
        std::this_thread::sleep_for(10ms);
      }
      // The speaker's stream and its recording have settled once the
      // recording runs: both have waited out the block in which the sink
      // rendered when they joined it (see PulseRecorder).
      speaker.emplace();
      if (!speaker->WaitRecorded(Seconds(SteadyClock::now()), 10s)) {
        throw std::runtime_error("the speaker is not recorded");
      }
    }
    ~Rig() {
      speaker.reset();
      Call(*listener, "kivo_voice_stop_playback");
      Call(*listener, "kivo_disconnect");
    }

    kt::PulseServer pulse;
    kt::MurmurServer murmur{*ca_, NoAutoban()};
    bridge::testing::ProgramDir dir;
    std::optional<lib::testing::ProgramHost> listener;
    std::optional<StampedRecorder> speaker;
  };

  static void SetUpTestSuite() {
    TrustingTestCa::SetUpTestSuite();
    rig_ = new Rig();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
    TrustingTestCa::TearDownTestSuite();
  }
  void SetUp() override { ASSERT_NE(rig_, nullptr) << "the suite's rig did not start"; }

  // Two new talkers at once for 3.5 s: true when both tones sounded
  // together at half their level or more in 90 % of the 20 ms windows from
  // half a second after both began to just before the first stopped, with
  // no 100 ms window silent.
  bool TwoAtOnce();

  static void Call(lib::testing::ProgramHost& host, const std::string& name, json args = json::object()) {
    auto answer = lib::testing::Call(host.app(), name, std::move(args));
    EXPECT_TRUE(answer && answer->resolved) << name << ": " << (answer ? answer->value.dump() : "no answer");
  }
  ToneTalker Talker(double frequency, const std::string& name) {
    return ToneTalker(frequency, name, rig_->murmur.port(), ca_->ca_file());
  }
  // How long after `spurt`'s first packet its tone was heard, in seconds;
  // none when not at all, or when the tone sounded just before the spurt
  // (the time would be that of an earlier spurt's tail).
  std::optional<double> HeardAfter(double frequency, const Spurt& spurt) {
    EXPECT_TRUE(speaker().WaitRecorded(spurt.last + 0.5, 10s)) << "the speaker's recording fell behind";
    const std::optional<double> early = HeardAt(speaker(), frequency, spurt.first - 0.3);
    if (early && *early <= spurt.first) {
      std::printf("  (the tone sounded before the spurt began)\n");
      return std::nullopt;
    }
    const std::optional<double> heard = HeardAt(speaker(), frequency, spurt.first);
    if (!heard) return std::nullopt;
    return *heard - spurt.first;
  }
  static const StampedRecorder& speaker() { return *rig_->speaker; }

  static inline Rig* rig_ = nullptr;
};

TEST_F(VoiceTalkers, TwoAtOnceAreHeardTogetherAtTheirLevels) {
  bool heard = false;
  for (int attempt = 0; attempt < 3 && !heard; ++attempt) heard = TwoAtOnce();
  EXPECT_TRUE(heard);
}

bool VoiceTalkers::TwoAtOnce() {
  ToneTalker low = Talker(440.0, "low");
  ToneTalker high = Talker(660.0, "high");
  auto a = std::async(std::launch::async, [&] { return low.Talk(3500ms); });
  auto b = std::async(std::launch::async, [&] { return high.Talk(3500ms); });
  const Spurt sa = a.get(), sb = b.get();
  EXPECT_TRUE(speaker().WaitRecorded(std::max(sa.last, sb.last) + 0.5, 10s)) << "the speaker's recording fell behind";

  auto [samples, first] = speaker().From(std::max(sa.first, sb.first) + 0.5);
  samples.resize(std::min(samples.size(), static_cast<std::size_t>((std::min(sa.last, sb.last) - 0.1 - first) * kRate)));
  std::size_t windows = 0, together = 0, silent = 0;
  std::vector<double> low_levels, high_levels;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow, ++windows) {
    const auto window = std::span(samples).subspan(at, kWindow);
    low_levels.push_back(ToneLevel(window, 440.0));
    high_levels.push_back(ToneLevel(window, 660.0));
    if (low_levels.back() >= kSentLevel / 2 && high_levels.back() >= kSentLevel / 2) ++together;
  }
  for (std::size_t at = 0; at + 5 * kWindow <= samples.size(); at += 5 * kWindow) {
    if (Rms(std::span(samples).subspan(at, 5 * kWindow)) < kSentLevel / 10) ++silent;
  }
  if (windows < 100) {
    std::printf("two at once: only %zu windows recorded\n", windows);
    return false;
  }
  std::sort(low_levels.begin(), low_levels.end());
  std::sort(high_levels.begin(), high_levels.end());
  std::printf("two at once: both tones at half their level or more in %zu of %zu 20-ms windows (%.0f %%); median "
              "level 440 Hz %.0f, 660 Hz %.0f (sent %.0f); %zu silent 100-ms windows\n",
              together, windows, 100.0 * static_cast<double>(together) / static_cast<double>(windows),
              low_levels[windows / 2], high_levels[windows / 2], kSentLevel, silent);
  return static_cast<double>(together) >= 0.9 * static_cast<double>(windows) && silent == 0;
}

// One talker, then another; one who comes back with a new kivo-bridge
// (numbers from 0 again, a new session); one who pauses and resumes with
// its numbers 100 further on.
TEST_F(VoiceTalkers, EachNextSpurtIsHeardWithin300ms) {
  enum class Between { kOtherTalker, kReconnect, kPauseAndJump };
  const struct {
    const char* name;
    Between between;
  } cases[] = {
      {"the second talker 0.5 s after the first", Between::kOtherTalker},
      {"a talker who disconnects and connects again", Between::kReconnect},
      {"a talker who pauses 1 s and resumes 100 numbers on", Between::kPauseAndJump},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<double> heard;
    for (int attempt = 0; attempt < 3 && !(heard && *heard <= kHeardWithin); ++attempt) {
      ToneTalker low = Talker(440.0, "low");
      ToneTalker high = Talker(660.0, "high");
      const Spurt before = low.Talk(1000ms);
      ToneTalker* next = &low;
      if (c.between == Between::kOtherTalker) {
        std::this_thread::sleep_for(500ms);
        next = &high;
      } else if (c.between == Between::kReconnect) {
        low.Disconnect();
        low.Restart();
        std::this_thread::sleep_until(At(before.last + 0.5));
      } else {
        std::this_thread::sleep_for(1000ms);
        low.SkipSequence(99);  // the last number was n, the next is n + 100
      }
      const Spurt after = next->Talk(1000ms);
      const std::optional<double> first_heard = HeardAfter(440.0, before);
      heard = HeardAfter(next == &low ? 440.0 : 660.0, after);
      const auto ms = [](std::optional<double> s) {
        return s ? std::to_string(std::lround(*s * 1000.0)) + " ms" : "never";
      };
      std::printf("%s: the first spurt heard after %s, the next after %s (from its first packet)\n", c.name,
                  ms(first_heard).c_str(), ms(heard).c_str());
    }
    EXPECT_TRUE(heard && *heard <= kHeardWithin);
  }
}

}  // namespace
}  // namespace desktop::voice
