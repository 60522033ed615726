// The voice commands and audio threads when the audio server fails under
// them, on a private PulseAudio daemon driven by its process id, with the
// desktop core connected to murmurd through its own kivo-bridge: a server
// that stops answering (SIGSTOP) must neither crash the program nor hold a
// start past its 5 s, nor a stop or a disconnect; one that dies and starts
// again mid-call must be heard and play again without a new Connect. The
// other side of the call is an observer, a kivo-bridge of its own that
// sends a tone and listens, so that it does not depend on the daemon.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/common/base64/base64.h"
#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/lib/device_commands.h"
#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/lib/testing/trusting_ca.h"
#include "client/desktop/src/platform/testing/captured_lines.h"
#include "client/desktop/src/voice/testing/test_util.h"
#include "client/testing/bridge_process.h"
#include "client/testing/desktop_fixture.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/pulse_fixture.h"
#include "client/testing/voice_listener.h"

namespace desktop::voice {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace kt = kivo::testing;

constexpr double kMicTone = 1000.0;        // fed into the program's microphone
constexpr double kObserverTone = 660.0;    // sent by the observer, for the program's speaker
constexpr std::size_t kToneWindow = 4800;  // 100 ms at 48 kHz

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool IsState(const json& e, int state) {
  return e.value("event", "") == "state_change" && e.value("state", 0) == state;
}

// Whether the last 100 ms of `samples` are mostly `frequency`.
bool EndsWithTone(const std::vector<std::int16_t>& samples, double frequency) {
  if (samples.size() < kToneWindow) return false;
  const std::vector<std::int16_t> tail(samples.end() - kToneWindow, samples.end());
  return kt::ToneShare(tail, frequency) > 0.5;
}

// The other side of the call: a client on murmurd that sends a tone, one
// frame every 10 ms, and keeps what it hears.
class Observer {
 public:
  Observer(int port, const std::string& ca_file) : listener_(KIVO_BRIDGE_PATH, port, ca_file, "observer") {
    talker_ = std::thread([this] { Talk(); });
  }
  ~Observer() {
    stop_ = true;
    talker_.join();
  }

  // Whether what the observer heard after `from` ends with the
  // microphone's tone.
  bool Hears(Clock::time_point from) { return EndsWithTone(listener_.AudioSince(from), kMicTone); }

 private:
  void Talk() {
    testing::PacketMaker maker(kObserverTone);
    const auto begin = Clock::now();
    for (std::int64_t i = 0; !stop_; ++i) {
      std::this_thread::sleep_until(begin + i * 10ms);
      listener_.bridge().SendJson({{"cmd", "send_voice"}, {"opus_b64", kivo::base64::Encode(maker.Next())}});
    }
  }

  kt::VoiceListener listener_;
  std::atomic<bool> stop_{false};
  std::thread talker_;
};

class AudioServerFaults : public lib::testing::TrustingTestCa {
 protected:
  AudioServerFaults() {
    pulse_.UseInThisProcess();
    murmur_.Start();
    dir_.Install(KIVO_BRIDGE_PATH);
  }
  ~AudioServerFaults() override {
    if (pulse_.running()) pulse_.Resume();
    lib::testing::Call(host_.app(), "kivo_voice_stop_capture", json::object());
    lib::testing::Call(host_.app(), "kivo_voice_stop_playback", json::object());
    lib::testing::Call(host_.app(), "kivo_disconnect", json::object());
  }

  // A call's answer (null, or the rejection's text) and how long it took.
  struct Timed {
    bool resolved = false;
    json value;
    double seconds = 0.0;
  };
  Timed Call(const std::string& name, json args = json::object()) {
    const auto begin = Clock::now();
    auto answer = lib::testing::Call(host_.app(), name, std::move(args));
    Timed t{answer && answer->resolved, answer ? answer->value : json("no answer"), Seconds(Clock::now() - begin)};
    std::printf("  %s: %s after %.2f s\n", name.c_str(), t.value.dump().c_str(), t.seconds);
    return t;
  }
  void Connect() {
    const std::size_t before = host_.events().Count(Connected);
    ASSERT_TRUE(Call("kivo_connect",
                     {{"host", "127.0.0.1"}, {"port", murmur_.port()}, {"username", "tester"}, {"password", ""}})
                    .resolved);
    ASSERT_TRUE(host_.events().WaitFor(Connected, 15s, before)) << murmur_.Log();
  }
  // Waits up to `limit` for the next state-0 event.
  bool Disconnected(std::size_t before, std::chrono::milliseconds limit) {
    return host_.events().WaitFor(Gone, limit, before).has_value();
  }
  static bool Connected(const json& e) { return IsState(e, 3); }
  static bool Gone(const json& e) { return IsState(e, 0); }
  void StartAudio() {
    ASSERT_TRUE(Call("kivo_voice_start_capture").resolved);
    ASSERT_TRUE(Call("kivo_voice_start_playback").resolved);
  }
  int Streams(const std::string& kind) const { return pulse_.CountStreams(kind, getpid()); }
  bool BothStreams() const { return Streams("source-outputs") == 1 && Streams("sink-inputs") == 1; }

  kt::PulseServer pulse_;
  kt::MurmurServer murmur_{*ca_};
  bridge::testing::ProgramDir dir_;
  lib::testing::ProgramHost host_{dir_.path()};
  kt::TempDir files_{"kivo-audio-faults"};
};

TEST_F(AudioServerFaults, AStartOnAStoppedServerFailsWithinItsTimeAndTheNextWorksOnceItAnswers) {
  // the audio layer has met the server: its connection is up when it stops
  Connect();
  StartAudio();
  Call("kivo_voice_stop_capture");
  Call("kivo_voice_stop_playback");

  pulse_.Pause();
  const struct {
    const char* command;
    const char* text;
  } starts[] = {
      {"kivo_voice_start_capture", "microphone did not start within 5 seconds"},
      {"kivo_voice_start_playback", "speaker output did not start within 5 seconds"},
  };
  for (const auto& s : starts) {
    SCOPED_TRACE(s.command);
    Timed start = Call(s.command);
    EXPECT_FALSE(start.resolved);
    EXPECT_EQ(start.value, s.text);
    EXPECT_LE(start.seconds, 6.0);
  }
  // What Disconnect does in the page: both stops and the sidecar's
  // disconnect, each taking effect at once; the other commands too.
  for (const char* command : {"kivo_voice_stop_capture", "kivo_voice_stop_playback", "kivo_get_users"}) {
    Timed t = Call(command);
    EXPECT_TRUE(t.resolved) << command;
    EXPECT_LE(t.seconds, 3.0) << command;
  }
  Timed mute = Call("kivo_self_mute", {{"mute", true}});
  EXPECT_TRUE(mute.resolved);
  EXPECT_LE(mute.seconds, 3.0);
  const auto disconnect = Clock::now();
  const std::size_t gone = host_.events().Count(Gone);
  EXPECT_TRUE(Call("kivo_disconnect").resolved);
  EXPECT_TRUE(Disconnected(gone, 3s));
  std::printf("disconnected %.2f s after the click\n", Seconds(Clock::now() - disconnect));

  pulse_.Resume();
  // nothing of the failed starts is left on the server: no stream, no
  // connection
  EXPECT_TRUE(kt::Eventually([&] { return Streams("clients") == 0; }, 10s)) << pulse_.Pactl({"list", "clients"});
  Connect();
  StartAudio();
  EXPECT_TRUE(kt::Eventually([&] { return BothStreams(); }, 10s));
}

TEST_F(AudioServerFaults, InACallAStoppedServerHoldsNeitherTheStopsNorTheDisconnect) {
  Connect();
  StartAudio();
  ASSERT_TRUE(kt::Eventually([&] { return BothStreams(); }, 10s));
  pulse_.Pause();
  const auto begin = Clock::now();
  const std::size_t gone = host_.events().Count(Gone);
  for (const char* command : {"kivo_voice_stop_capture", "kivo_voice_stop_playback", "kivo_disconnect"}) {
    EXPECT_TRUE(Call(command).resolved) << command;
  }
  EXPECT_TRUE(Disconnected(gone, 3s));
  const double took = Seconds(Clock::now() - begin);
  std::printf("disconnect in a call with the server stopped: %.2f s\n", took);
  EXPECT_LE(took, 3.0);
  pulse_.Resume();
  EXPECT_TRUE(kt::Eventually([&] { return Streams("source-outputs") == 0 && Streams("sink-inputs") == 0; }, 10s));
}

TEST_F(AudioServerFaults, AServerThatRestartsMidCallIsHeardAndPlaysAgainWithinThreeSeconds) {
  platform::testing::CapturedLines lines;
  const std::string tone = files_.File("tone.wav");
  kt::MakeTone(tone, kMicTone, 60.0, 0.5);
  Connect();
  Observer observer(murmur_.port(), ca_->ca_file());
  StartAudio();
  {
    // the call works both ways before
    const auto fed = Clock::now();
    kt::PulsePlayer feed(pulse_, tone);
    ASSERT_TRUE(kt::Eventually([&] { return observer.Hears(fed); }, 15s, 20ms)) << "the observer hears nothing";
    kt::PulseRecorder speaker(pulse_);
    ASSERT_TRUE(kt::Eventually([&] { return EndsWithTone(speaker.Snapshot(), kObserverTone); }, 15s, 20ms))
        << "the speaker does not play the observer";
    pulse_.Kill();
  }
  // both streams have ended by their error, and each said so once
  ASSERT_TRUE(kt::Eventually([&] { return lines.lines().size() >= 2; }, 10s));
  // down until each audio thread has come to its next reopen period: it
  // takes its failed stream out of its slot just before it tries again, and
  // that attempt meets no server
  const auto trying = [&](platform::audio::Direction direction) {
    return lib::stream_slot(host_.app(), direction)->device_id().empty();
  };
  ASSERT_TRUE(kt::Eventually(
      [&] { return trying(platform::audio::Direction::kInput) && trying(platform::audio::Direction::kOutput); }, 10s))
      << "the audio threads tried no reopen";
  pulse_.Restart();
  const auto answering = Clock::now();

  // The microphone's feed, its monitor (when it carries the tone, the new
  // daemon plays sound at all: that takes it a while after it answers) and
  // the speaker's recording, as soon as they can; then every figure is taken
  // as it comes.
  kt::PulsePlayer feed(pulse_, tone);
  kt::PulseRecorder feed_monitor(pulse_, "micsrc.monitor");
  kt::PulseRecorder speaker(pulse_);
  std::optional<double> reopened, sounding, heard, played;
  while (Clock::now() < answering + 20s && !(reopened && sounding && heard && played)) {
    const double now = Seconds(Clock::now() - answering);
    if (!reopened && BothStreams()) reopened = now;
    if (!sounding && EndsWithTone(feed_monitor.Snapshot(), kMicTone)) sounding = now;
    if (!heard && observer.Hears(answering)) heard = now;
    if (!played && EndsWithTone(speaker.Snapshot(), kObserverTone)) played = now;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(reopened) << "the streams were not opened again";
  ASSERT_TRUE(sounding) << "the rig's daemon plays nothing";
  ASSERT_TRUE(heard) << "the observer no longer hears the microphone";
  ASSERT_TRUE(played) << "the speaker no longer plays the observer";
  std::printf("after the server answered again: both streams open after %.2f s; the daemon carried sound after "
              "%.2f s; the observer heard the microphone after %.2f s, the speaker played the observer after %.2f s\n",
              *reopened, *sounding, *heard, *played);
  RecordProperty("reopened_s", std::to_string(*reopened));
  RecordProperty("microphone_back_s", std::to_string(*heard));
  RecordProperty("speaker_back_s", std::to_string(*played));
  EXPECT_LE(*reopened, 3.0);
  // from the moment the daemon carries sound for any client
  EXPECT_LE(*heard - *sounding, 3.0);
  EXPECT_LE(*played - *sounding, 3.0);
  EXPECT_TRUE(BothStreams());

  std::size_t capture_errors = 0, playback_errors = 0;
  for (const std::string& line : lines.lines()) {
    capture_errors += line.rfind("[voice] capture stream error: ", 0) == 0;
    playback_errors += line.rfind("[voice] playback stream error: ", 0) == 0;
  }
  EXPECT_EQ(capture_errors, 1u);
  EXPECT_EQ(playback_errors, 1u);
}

}  // namespace
}  // namespace desktop::voice
