// The listener's own mix through murmurd: each talker at the volume the
// listener chose, a talker muted for the listener alone, and four talkers
// at full scale together without a clipped sample. The listener is the
// real voice engine (an in-process desktop core with its own kivo-bridge)
// playing to a private PulseAudio daemon whose speaker is recorded; the
// talkers are other clients, each its own kivo-bridge fed with libopus
// frames of a tone, one every 10 ms.
//
// On a loaded machine the virtual devices now and then lose a stretch of
// audio for reasons of the rig's own, so each measurement may be taken up
// to three times and must succeed once; the faults caught fail every time.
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
#include <map>
#include <memory>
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
using namespace std::chrono_literals;
namespace kt = kivo::testing;

constexpr double kRate = 48000.0;
constexpr std::size_t kWindow = 960;  // 20 ms

// The speaker's monitor, read in 2 ms chunks on a thread of its own.
class SpeakerRecorder {
 public:
  SpeakerRecorder() {
    pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(kRate), 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = kChunk * 2;
    int error = 0;
    stream_ =
        pa_simple_new(nullptr, "kivo-mix", PA_STREAM_RECORD, "spk.monitor", "speaker", &spec, nullptr, &attr, &error);
    if (stream_ == nullptr) throw std::runtime_error(std::string("cannot record the speaker: ") + pa_strerror(error));
    thread_ = std::thread([this] { Loop(); });
  }
  ~SpeakerRecorder() {
    stop_ = true;
    thread_.join();
    pa_simple_free(stream_);
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return samples_.size();
  }
  // Waits, for at most `limit`, until `count` samples have been read.
  bool WaitFor(std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::vector<std::int16_t> Range(std::size_t from, std::size_t to) const {
    std::lock_guard lock(mu_);
    to = std::min(to, samples_.size());
    return from < to ? std::vector<std::int16_t>(samples_.begin() + static_cast<std::ptrdiff_t>(from),
                                                 samples_.begin() + static_cast<std::ptrdiff_t>(to))
                     : std::vector<std::int16_t>{};
  }

 private:
  static constexpr std::size_t kChunk = 96;

  void Loop() {
    std::vector<std::int16_t> chunk(kChunk);
    while (!stop_) {
      int error = 0;
      if (pa_simple_read(stream_, chunk.data(), chunk.size() * 2, &error) < 0) return;
      std::lock_guard lock(mu_);
      samples_.insert(samples_.end(), chunk.begin(), chunk.end());
    }
  }

  pa_simple* stream_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::int16_t> samples_;
  std::thread thread_;
};

// The amplitude of `frequency` in `samples` (a Hann-windowed single DFT bin).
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

// The median over 20 ms windows of `frequency`'s level.
double MedianLevel(std::span<const std::int16_t> samples, double frequency) {
  std::vector<double> levels;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    levels.push_back(ToneLevel(samples.subspan(at, kWindow), frequency));
  }
  if (levels.empty()) return 0.0;
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
  return levels[levels.size() / 2];
}

// Another client: a kivo-bridge of its own, connected to murmurd and fed
// with libopus frames of a tone.
class ToneTalker {
 public:
  ToneTalker(double frequency, double amplitude, std::string name, int port, const std::string& ca_file)
      : amplitude_(amplitude), name_(std::move(name)), maker_(frequency) {
    bridge_.emplace(KIVO_BRIDGE_PATH, std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_file}});
    auto reply = bridge_->Request(
        {{"cmd", "connect"}, {"id", 1}, {"host", "127.0.0.1"}, {"port", port}, {"username", name_}, {"password", ""}});
    if (!reply || !reply->json.value("ok", false)) {
      throw std::runtime_error(name_ + " did not connect: " + bridge_->Transcript());
    }
  }
  const std::string& name() const { return name_; }

  // Sends `length` of the tone, one frame every 10 ms.
  void Talk(std::chrono::milliseconds length) {
    const auto begin = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < length / 10ms; ++i) {
      std::this_thread::sleep_until(begin + i * 10ms);
      const std::vector<std::uint8_t> frame = maker_.Next(amplitude_);
      bridge_->SendJson({{"cmd", "send_voice"}, {"opus_b64", kivo::base64::Encode(frame)}});
    }
  }

 private:
  double amplitude_;
  std::string name_;
  testing::PacketMaker maker_;
  std::optional<kt::BridgeProcess> bridge_;
};

kt::MurmurOptions NoAutoban() {
  kt::MurmurOptions options;
  options.autoban = false;
  return options;
}

bool IsConnected(const json& e) { return e.value("event", "") == "state_change" && e.value("state", 0) == 3; }

class VoiceMix : public lib::testing::TrustingTestCa {
 protected:
  VoiceMix() {
    pulse_.UseInThisProcess();
    murmur_.Start();
    dir_.Install(KIVO_BRIDGE_PATH);
    listener_.emplace(dir_.path());
    Call("kivo_connect", {{"host", "127.0.0.1"}, {"port", murmur_.port()}, {"username", "listener"}, {"password", ""}});
    if (!listener_->events().WaitFor(IsConnected, 15s)) throw std::runtime_error("listener: " + murmur_.Log());
    Call("kivo_voice_start_playback");
    speaker_.emplace();
    if (!speaker_->WaitFor(static_cast<std::size_t>(kRate / 2), 10s)) throw std::runtime_error("no recording");
  }
  ~VoiceMix() override {
    speaker_.reset();
    Call("kivo_voice_stop_playback");
    Call("kivo_disconnect");
  }

  json Call(const std::string& name, json args = json::object()) {
    auto answer = lib::testing::Call(listener_->app(), name, std::move(args));
    EXPECT_TRUE(answer && answer->resolved) << name << ": " << (answer ? answer->value.dump() : "no answer");
    return answer ? answer->value : json();
  }
  std::unique_ptr<ToneTalker> Talker(double frequency, const std::string& name, double amplitude = 8000.0) {
    return std::make_unique<ToneTalker>(frequency, amplitude, name, murmur_.port(), ca_->ca_file());
  }
  // The talker's session as the listener's user list has it.
  std::int64_t SessionOf(const std::string& name) {
    for (int i = 0; i < 100; ++i) {
      for (const json& u : Call("kivo_get_users")) {
        if (u.value("Name", "") == name) return u.value("Session", std::int64_t{0});
      }
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error(name + " never showed in the user list");
  }
  VoiceState& voice() { return *listener_->app()->state().Get<VoiceState>(); }

  // All `talkers` talk at once for 3 s; what the speaker played from 1 s
  // to 2.5 s after they began.
  std::vector<std::int16_t> TalkTogether(const std::vector<ToneTalker*>& talkers) {
    const std::size_t start = speaker_->size();
    std::vector<std::future<void>> talking;
    for (ToneTalker* t : talkers) talking.push_back(std::async(std::launch::async, [t] { t->Talk(3000ms); }));
    for (auto& f : talking) f.get();
    const auto at = [&](double seconds) { return start + static_cast<std::size_t>(seconds * kRate); };
    EXPECT_TRUE(speaker_->WaitFor(at(3.0), 10s)) << "the speaker's recording fell behind";
    return speaker_->Range(at(1.0), at(2.5));
  }

  kt::PulseServer pulse_;
  kt::MurmurServer murmur_{*ca_, NoAutoban()};
  bridge::testing::ProgramDir dir_;
  std::optional<lib::testing::ProgramHost> listener_;
  std::optional<SpeakerRecorder> speaker_;
};

TEST_F(VoiceMix, ATalkerTurnedDown6dBIsHeard6dBBelowTheOther) {
  auto low = Talker(440.0, "low"), high = Talker(660.0, "high");
  Call("kivo_set_user_volume", {{"session", SessionOf("high")}, {"gainDb", -6}, {"muted", false}});
  std::optional<double> below;
  for (int attempt = 0; attempt < 3 && !(below && std::fabs(*below - 6.0) <= 0.5); ++attempt) {
    const std::vector<std::int16_t> played = TalkTogether({low.get(), high.get()});
    const double l = MedianLevel(played, 440.0), h = MedianLevel(played, 660.0);
    std::printf("440 Hz at %.0f, 660 Hz (at -6 dB) at %.0f\n", l, h);
    below = l > 1000.0 && h > 0.0 ? std::optional(20.0 * std::log10(l / h)) : std::nullopt;
    if (below) std::printf("the turned-down talker is heard %.2f dB below the other\n", *below);
  }
  ASSERT_TRUE(below);
  EXPECT_NEAR(*below, 6.0, 0.5);
}

// Muted before it talks: its packets reach the listener, no talker (and so
// no decoder) is ever made for them, and the other talker plays on at its
// level.
TEST_F(VoiceMix, ALocalMuteSilencesExactlyOneTalkerAndDecodesNoneOfIt) {
  auto low = Talker(440.0, "low"), high = Talker(660.0, "high");
  const std::int64_t muted = SessionOf("low");
  Call("kivo_set_user_volume", {{"session", muted}, {"gainDb", 0}, {"muted", true}});
  bool heard = false;
  for (int attempt = 0; attempt < 3 && !heard; ++attempt) {
    const std::vector<std::int16_t> played = TalkTogether({low.get(), high.get()});
    const double l = MedianLevel(played, 440.0), h = MedianLevel(played, 660.0);
    std::printf("muted 440 Hz at %.0f, 660 Hz at %.0f (sent 8000)\n", l, h);
    heard = h >= 4000.0;
    EXPECT_LT(l, 200.0) << "the muted talker was heard";
  }
  EXPECT_TRUE(heard);
  const auto of_muted = [muted](const json& e) {
    return e.value("event", "") == "voice_packet" && e.value("session", std::int64_t{-1}) == muted;
  };
  EXPECT_GT(listener_->events().Count(of_muted), 200u) << "its packets came";
  EXPECT_FALSE(find_talker(voice(), muted)) << "a talker, with a decoder, was made for the muted session";
  EXPECT_TRUE(find_talker(voice(), SessionOf("high")));
}

TEST_F(VoiceMix, FourFullScaleTalkersGiveNoClippedSample) {
  std::vector<std::unique_ptr<ToneTalker>> talkers;
  std::vector<ToneTalker*> all;
  for (double f : {220.0, 277.0, 330.0, 415.0}) {
    talkers.push_back(Talker(f, "t" + std::to_string(static_cast<int>(f)), 32767.0));
    all.push_back(talkers.back().get());
  }
  bool loud = false;
  for (int attempt = 0; attempt < 3 && !loud; ++attempt) {
    const std::vector<std::int16_t> played = TalkTogether(all);
    std::size_t clipped = 0;
    int peak = 0;
    for (std::int16_t s : played) {
      if (s >= 32767 || s <= -32767) ++clipped;
      peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    double lowest = 1e9;
    for (double f : {220.0, 277.0, 330.0, 415.0}) lowest = std::min(lowest, MedianLevel(played, f));
    std::printf("four at full scale: %zu samples, peak %d, %zu at full scale; the quietest tone at %.0f\n",
                played.size(), peak, clipped, lowest);
    loud = played.size() > 60000 && peak > 30000 && lowest > 4000.0;  // limited, not silenced
    // Only a recording in which all four talk throughout shows the sum: on a
    // loaded machine their starts and ends can drift apart, and a talker
    // heard alone is played as it is, its own full-scale peaks included.
    if (loud) {
      EXPECT_EQ(clipped, 0u);
    }
  }
  EXPECT_TRUE(loud);
}

}  // namespace
}  // namespace desktop::voice
