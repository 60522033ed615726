// The four voice commands through the dispatcher, on a scripted audio host:
// the device and configuration choice, the converter, decoder and jitter
// buffer around the speaker thread, every error text, the 5-second wait and
// the threads they leave behind.
#include "client/desktop/src/lib/voice_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/desktop/src/voice/testing/fake_audio_host.h"
#include "client/desktop/src/voice/testing/test_util.h"

namespace desktop::voice {
namespace {

using nlohmann::json;
using platform::audio::ConfigRange;
using platform::audio::Direction;
using platform::audio::StreamConfig;
using testing::FakeAudioHost;
using namespace std::chrono_literals;

// Shorthands for the direction used in script and Update calls.
constexpr Direction kIn = Direction::kInput;
constexpr Direction kOut = Direction::kOutput;

class VoiceCommands : public ::testing::Test {
 protected:
  // The override is placed before any command runs, so every start in a case opens streams on the
  // scripted host audio_.
  VoiceCommands() { host_.app()->state().Manage(std::make_shared<platform::audio::HostOverride>(audio_)); }
  // Both stops run even when nothing was started, since a stop with nothing running answers null,
  // so a failing case leaves no audio thread behind.
  ~VoiceCommands() override {
    Call("kivo_voice_stop_capture");
    Call("kivo_voice_stop_playback");
  }

  // The answer: null on success, else the rejection's text.
  json Call(const std::string& name) {
    auto answer = lib::testing::Call(host_.app(), name, json::object());
    EXPECT_TRUE(answer) << name;
    if (!answer) return "unanswered";
    // Each command must answer on the thread that called it, because commands run to the end on
    // the caller's thread.
    EXPECT_EQ(answer->thread, std::this_thread::get_id()) << name;
    EXPECT_EQ(answer->resolved, answer->value.is_null()) << name << ": " << answer->value;
    return answer->value;
  }
  VoiceState& voice() { return *host_.app()->state().Get<VoiceState>(); }
  bool capture_running() {
    // Takes the slot's mutex as the commands do, so the read does not race a command that is still
    // running.
    std::lock_guard lock(voice().capture.mu);
    return voice().capture.value.has_value();
  }
  bool playback_running() {
    std::lock_guard lock(voice().playback.mu);
    return voice().playback.value.has_value();
  }
  // The one talker the cases make (by Dirty).
  Talker& talker() {
    TalkerHandle t = find_talker(voice(), kSession);
    EXPECT_TRUE(t);
    // spare_ is returned only after the EXPECT_TRUE above has already failed, so the case goes on
    // without dereferencing an empty handle.
    return t ? *t : spare_;
  }
  // Whether playback is set up, with a decoder for the talker; the two must
  // agree.
  bool has_decoder() {
    bool set_up;
    {
      // The table's rate is read under the table lock, which is released before the talker's
      // decoder lock is taken.
      std::lock_guard lock(voice().talkers.mu);
      set_up = voice().talkers.value.device_rate.has_value();
    }
    // With no talker yet, the table's rate alone answers.
    if (!find_talker(voice(), kSession)) return set_up;
    std::lock_guard lock(talker().decoder.mu);
    EXPECT_EQ(talker().decoder.value.has_value(), set_up);
    return set_up;
  }
  bool has_converter() {
    std::lock_guard lock(talker().converter.mu);
    return talker().converter.value.has_value();
  }
  bool jitter_fresh() {
    std::lock_guard lock(talker().jitter.mu);
    // Fresh means no expected sequence yet and no buffered packets.
    return !talker().jitter.value.next_seq && talker().jitter.value.packets.empty();
  }
  // Leaves something behind in every part a playback command resets.
  void Dirty() {
    // Sequence 1000 creates talker 9 and leaves a jitter entry and next_seq behind; a decoder is
    // then put in by hand, so only a playback command can clear or replace it.
    push_voice_packet(voice(), kSession, 1000, std::vector<std::uint8_t>{1, 2, 3});
    std::lock_guard lock(talker().decoder.mu);
    talker().decoder.value = Decoder::Create().value();
  }

  static constexpr std::int64_t kSession = 9;
  Talker spare_;  // stands in when the talker is missing (already a failure)

  bridge::testing::ProgramDir dir_;  // no sidecar in it: frames are dropped
  lib::testing::ProgramHost host_{dir_.path()};
  std::shared_ptr<FakeAudioHost> audio_ = std::make_shared<FakeAudioHost>();
};

struct ChoiceCase {
  const char* what;
  // ranges is what SupportedConfigs returns, fallback what DefaultConfig returns, and channels and
  // rate are the expected stream configuration.
  platform::Result<std::vector<ConfigRange>> ranges;
  platform::Result<StreamConfig> fallback;
  std::uint16_t channels;
  std::uint32_t rate;
};

TEST_F(VoiceCommands, MicrophoneTakesTheFirstMonoRangeAt48kElseItsDefault) {
  // Traced through range_at_codec_rate. Mono 8000 to 96000 Hz includes 48000, giving 1 channel at
  // 48000. Stereo is skipped for the microphone, so the default 2 channels at 44100 is used. A
  // later mono range is still found. A maximum of 44100 or a minimum of 48001 misses 48000, so the
  // default is used. An unreadable list goes straight to the default.
  const ChoiceCase cases[] = {
      {"mono 8k-96k", std::vector<ConfigRange>{{1, 8000, 96000}}, StreamConfig{2, 44100, 0}, 1, 48000},
      {"48k only in stereo", std::vector<ConfigRange>{{2, 48000, 48000}}, StreamConfig{2, 44100, 0}, 2, 44100},
      {"mono after stereo", std::vector<ConfigRange>{{2, 8000, 96000}, {1, 48000, 48000}}, StreamConfig{2, 8000, 0},
       1, 48000},
      {"mono below 48k", std::vector<ConfigRange>{{1, 8000, 44100}}, StreamConfig{1, 44100, 0}, 1, 44100},
      {"mono above 48k", std::vector<ConfigRange>{{1, 48001, 96000}}, StreamConfig{1, 96000, 0}, 1, 96000},
      {"list unreadable", platform::Fail("no list"), StreamConfig{2, 48000, 0}, 2, 48000},
  };
  // Each start builds exactly one stream, so config(built - 1) is the one this case made.
  std::size_t built = 0;
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    audio_->script(kIn).ranges = c.ranges;
    audio_->script(kIn).default_config = c.fallback;
    EXPECT_EQ(Call("kivo_voice_start_capture"), nullptr);
    ASSERT_EQ(audio_->builds(), ++built);
    EXPECT_EQ(audio_->config(built - 1).channels, c.channels);
    EXPECT_EQ(audio_->config(built - 1).sample_rate, c.rate);
    // choose_config always sets buffer_frames to 0.
    EXPECT_EQ(audio_->config(built - 1).buffer_frames, 0u) << "the buffer size is the host's";
    EXPECT_TRUE(capture_running());
    EXPECT_EQ(Call("kivo_voice_stop_capture"), nullptr);
    EXPECT_FALSE(capture_running());
    // The stop joins the thread, and the thread drops its stream before it ends.
    EXPECT_FALSE(audio_->alive(built - 1)) << "stop drops the stream";
  }
}

TEST_F(VoiceCommands, SpeakerTakesAnyChannelCountAt48kElseItsDefaultWithAConverter) {
  // The speaker does not filter by channel count, so a stereo range that includes 48000 is taken.
  // 44100 only, and an unreadable list with a 6-channel 96000 Hz default, both fall back to the
  // default configuration.
  const ChoiceCase cases[] = {
      {"stereo 44.1k-48k", std::vector<ConfigRange>{{2, 44100, 48000}}, StreamConfig{1, 8000, 0}, 2, 48000},
      {"44.1k only", std::vector<ConfigRange>{{2, 44100, 44100}}, StreamConfig{2, 44100, 0}, 2, 44100},
      {"list unreadable", platform::Fail("no list"), StreamConfig{6, 96000, 0}, 6, 96000},
  };
  std::size_t built = 0;
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    audio_->script(kOut).ranges = c.ranges;
    audio_->script(kOut).default_config = c.fallback;
    // Dirtied before each start, so the start itself must provide the decoder and the fresh jitter
    // buffer checked below.
    Dirty();
    EXPECT_EQ(Call("kivo_voice_start_playback"), nullptr);
    ASSERT_EQ(audio_->builds(), ++built);
    EXPECT_EQ(audio_->config(built - 1).channels, c.channels);
    EXPECT_EQ(audio_->config(built - 1).sample_rate, c.rate);
    EXPECT_TRUE(playback_running());
    EXPECT_TRUE(has_decoder());
    EXPECT_TRUE(jitter_fresh());
    {
      std::lock_guard lock(talker().converter.mu);
      auto& converter = talker().converter.value;
      // A converter exists exactly when the device rate is not the codec's 48000 Hz.
      ASSERT_EQ(converter.has_value(), c.rate != 48000);
      if (converter) {
        // The converter takes 480 frames per call, which is 10 ms at 48000 Hz.
        EXPECT_EQ(converter->InputFramesNext(), 480u);
        // ratio rate / 48000: 441 of 480 frames at 44100 Hz, 960 at 96000 Hz
        const double ratio = static_cast<double>(c.rate) / 48000.0;
        // The 2-frame tolerance allows for rounding in the converter's output bound.
        EXPECT_NEAR(static_cast<double>(converter->OutputFramesMax()), 480 * ratio, 2.0);
      }
    }
    EXPECT_EQ(Call("kivo_voice_stop_playback"), nullptr);
    EXPECT_FALSE(playback_running());
    EXPECT_FALSE(has_decoder());
    // The stop drops both the decoder and the converter.
    EXPECT_FALSE(has_converter());
  }
}

// In every case the ranges stop at 44100 Hz, so the default configuration must be read. Its
// failure comes back as the side's phrase plus "no config", and a missing device gives the side's
// no_device text.
TEST_F(VoiceCommands, DevicesAndConfigurationsThatCannotBeHadAreTheAnswer) {
  struct Case {
    Direction direction;
    bool has_device;
    const char* command;
    const char* answer;
  } cases[] = {
      {kIn, false, "kivo_voice_start_capture", "no input (microphone) device available"},
      {kOut, false, "kivo_voice_start_playback", "no output (speaker) device available"},
      {kIn, true, "kivo_voice_start_capture", "could not read input device's default config: no config"},
      {kOut, true, "kivo_voice_start_playback", "could not read output device's default config: no config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    audio_->script(c.direction).has_device = c.has_device;
    audio_->script(c.direction).ranges = std::vector<ConfigRange>{{1, 8000, 44100}};
    audio_->script(c.direction).default_config = platform::Fail("no config");
    EXPECT_EQ(Call(c.command), c.answer);
  }
  // Every failure happens before a thread starts, so the fake never builds a stream.
  EXPECT_EQ(audio_->builds(), 0u) << "no thread got as far as a stream";
  EXPECT_FALSE(capture_running());
  EXPECT_FALSE(playback_running());
}

TEST_F(VoiceCommands, ThreadTextsReachThePageUnchangedAndLeaveNothingRunning) {
  struct Case {
    Direction direction;
    bool build_fails;
    const char* command;
    const char* answer;
  } cases[] = {
      {kIn, true, "kivo_voice_start_capture", "could not open microphone stream: refused"},
      {kIn, false, "kivo_voice_start_capture", "could not start microphone stream: refused"},
      {kOut, true, "kivo_voice_start_playback", "could not open speaker stream: refused"},
      {kOut, false, "kivo_voice_start_playback", "could not start speaker stream: refused"},
  };
  std::size_t built = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The script is reset so that the previous case's error does not carry into this one.
    audio_->script(c.direction) = {};
    audio_->script(c.direction).default_config = StreamConfig{2, 44100, 0};
    (c.build_fails ? audio_->script(c.direction).build_error : audio_->script(c.direction).play_error) = "refused";
    Dirty();
    EXPECT_EQ(Call(c.command), c.answer);
    ASSERT_EQ(audio_->builds(), ++built);
    EXPECT_FALSE(audio_->alive(built - 1)) << "the thread dropped its stream before it ended";
    EXPECT_FALSE(capture_running());
    EXPECT_FALSE(playback_running());
    // A failed speaker start puts the playback rate back to none, so the talker has no decoder and
    // no converter and a fresh jitter buffer.
    if (c.direction == kOut) {
      EXPECT_FALSE(has_decoder());
      EXPECT_FALSE(has_converter());
      EXPECT_TRUE(jitter_fresh());
    }
  }
}

// The second start finds its slot full and answers null, so only one stream is built and the stop
// ends it.
TEST_F(VoiceCommands, ASecondStartWhileRunningAnswersNullAndStartsNothing) {
  for (auto [start, stop] : {std::pair{"kivo_voice_start_capture", "kivo_voice_stop_capture"},
                             std::pair{"kivo_voice_start_playback", "kivo_voice_stop_playback"}}) {
    SCOPED_TRACE(start);
    const std::size_t before = audio_->builds();
    EXPECT_EQ(Call(start), nullptr);
    EXPECT_EQ(Call(start), nullptr);
    EXPECT_EQ(audio_->builds(), before + 1);
    EXPECT_TRUE(audio_->alive(before));
    EXPECT_EQ(Call(stop), nullptr);
    EXPECT_FALSE(audio_->alive(before));
  }
}

TEST_F(VoiceCommands, StopsWithNothingRunningAnswerNullAndThePlaybackStopStillResets) {
  EXPECT_EQ(Call("kivo_voice_stop_capture"), nullptr);
  Dirty();
  {
    std::lock_guard lock(talker().ring.mu);
    // 700 samples are put in the ring so the playback stop can be checked for leaving them alone.
    talker().ring.value.assign(700, 5);
  }
  EXPECT_EQ(Call("kivo_voice_stop_playback"), nullptr);
  EXPECT_FALSE(has_decoder());
  EXPECT_FALSE(has_converter());
  EXPECT_TRUE(jitter_fresh());
  EXPECT_EQ(testing::RingSize(talker()), 700u) << "the ring keeps its samples";
  // After the reset, the first packet's sequence, 3, becomes next_seq.
  push_voice_packet(voice(), kSession, 3, std::vector<std::uint8_t>{1});
  std::lock_guard lock(talker().jitter.mu);
  EXPECT_EQ(talker().jitter.value.next_seq, 3) << "the next packet sets next_seq anew";
}

TEST_F(VoiceCommands, ThreadsSilentFor5SecondsAreGivenUpAndEndOnTheirOwn) {
  // The fake never finishes building, so neither thread reports and both starts wait out
  // kAudioStartTimeout.
  audio_->script(kIn).hold_build = true;
  audio_->script(kOut).hold_build = true;
  Dirty();
  // Capture and playback commands do not wait for each other.
  const auto begin = std::chrono::steady_clock::now();
  // Playback starts from another thread through lib::testing::Call directly, because the Call
  // helper expects the answer on the test thread.
  auto playback = std::async(std::launch::async, [&] {
    auto answer = lib::testing::Call(host_.app(), "kivo_voice_start_playback", json::object());
    return answer ? answer->value : json("unanswered");
  });
  EXPECT_EQ(Call("kivo_voice_start_capture"), "microphone did not start within 5 seconds");
  EXPECT_EQ(playback.get(), "speaker output did not start within 5 seconds");
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, 5s);
  // Capture and playback hold different slot locks, so their waits overlap; one after the other
  // they would take at least 10 s.
  EXPECT_LT(waited, 9s) << "the two waits overlapped";
  EXPECT_FALSE(capture_running());
  EXPECT_FALSE(playback_running());
  // The timed-out speaker start has put the playback rate back to none.
  EXPECT_FALSE(has_decoder());
  EXPECT_FALSE(has_converter());

  // The left-behind threads come up late, find no stop sender and end.
  for (Direction d : {kIn, kOut}) audio_->Update(d, [](auto& s) { s.hold_build = false; });
  audio_->Release();
  for (std::size_t nth : {0u, 1u}) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (audio_->alive(nth) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(audio_->alive(nth)) << nth;
  }
  EXPECT_EQ(Call("kivo_voice_start_capture"), nullptr);
  // Two builds come from the abandoned threads and the third from this new start.
  EXPECT_EQ(audio_->builds(), 3u) << "a new start starts a new thread";
  EXPECT_EQ(Call("kivo_voice_stop_capture"), nullptr);
}

TEST_F(VoiceCommands, StreamErrorsWriteOneLineAndChangeNothing) {
  // Collects the lines written while this case runs.
  testing::CapturedLines lines;
  EXPECT_EQ(Call("kivo_voice_start_capture"), nullptr);
  EXPECT_EQ(Call("kivo_voice_start_playback"), nullptr);
  // Index 0 is the capture stream and 1 the playback stream, in the order they were started.
  ASSERT_TRUE(audio_->RaiseError(0, "device gone"));
  ASSERT_TRUE(audio_->RaiseError(1, "device gone"));
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"[voice] capture stream error: device gone\n",
                                                     "[voice] playback stream error: device gone\n"}));
  // A stream error only writes a line: both threads keep running and the talker keeps its decoder.
  EXPECT_TRUE(capture_running());
  EXPECT_TRUE(playback_running());
  EXPECT_TRUE(has_decoder());
  EXPECT_EQ(Call("kivo_voice_stop_capture"), nullptr);
  EXPECT_EQ(Call("kivo_voice_stop_playback"), nullptr);
  EXPECT_FALSE(audio_->alive(0));
  EXPECT_FALSE(audio_->alive(1));
}

// An audio server that goes away and comes back: the streams are built
// again once a second, quietly, until they run; the speaker keeps its rate.
TEST_F(VoiceCommands, FailedStreamsAreTriedAgainOnceASecondQuietlyUntilTheyRunOrAudioStops) {
  testing::CapturedLines lines;
  EXPECT_EQ(Call("kivo_voice_start_capture"), nullptr);
  EXPECT_EQ(Call("kivo_voice_start_playback"), nullptr);
  const auto until = [](auto done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done();
  };

  // Builds are made to fail before the errors are raised, so every rebuild attempt fails.
  for (Direction d : {kIn, kOut}) audio_->Update(d, [](auto& s) { s.build_error = "no server"; });
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(audio_->RaiseError(0, "server gone"));
  ASSERT_TRUE(audio_->RaiseError(1, "server gone"));
  // Six builds means the two first streams plus two failed attempts for each direction.
  ASSERT_TRUE(until([&] { return audio_->builds() >= 6; }, 10s)) << "two attempts for each stream";
  EXPECT_GE(std::chrono::steady_clock::now() - gone, 1s) << "attempts at most once a second";
  EXPECT_FALSE(audio_->alive(0));
  EXPECT_FALSE(audio_->alive(1));
  // Failed attempts write nothing; only the two error lines appear.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"[voice] capture stream error: server gone\n",
                                                     "[voice] playback stream error: server gone\n"}));

  // back, with a speaker that would now be chosen at 44100 Hz
  const std::size_t before = audio_->builds();
  // A fresh device search would now choose 44100 Hz for the speaker.
  audio_->Update(kOut, [](auto& s) {
    s.ranges = std::vector<ConfigRange>{{2, 44100, 44100}};
    s.default_config = StreamConfig{2, 44100, 0};
  });
  for (Direction d : {kIn, kOut}) audio_->Update(d, [](auto& s) { s.build_error.clear(); });
  const std::vector<float> in(480, 0.25f);
  // 960 samples hold 480 frames for the two-channel speaker.
  std::vector<float> out(960);
  std::optional<std::size_t> mic, speaker;
  ASSERT_TRUE(until(
      [&] {
        // Every build since the recovery began is polled until one accepts microphone input and
        // one gives speaker output.
        for (std::size_t n = before; n < audio_->builds(); ++n) {
          if (!mic && audio_->PushInput(n, in)) mic = n;
          if (!speaker && audio_->PullOutput(n, out)) speaker = n;
        }
        return mic && speaker;
      },
      10s));
  // The rebuilt speaker stays at 48000 Hz, the rate the talkers' decoders were made for, even
  // though 44100 is now on offer.
  EXPECT_EQ(audio_->config(*speaker).sample_rate, 48000u) << "the talkers' decoders are made for it";
  EXPECT_EQ(audio_->config(*speaker).channels, 2u);
  // The recovery writes no line of its own.
  EXPECT_EQ(lines.lines().size(), 2u);
  EXPECT_TRUE(capture_running());
  EXPECT_TRUE(playback_running());

  // gone again: a stop ends the attempts at once
  for (Direction d : {kIn, kOut}) audio_->Update(d, [](auto& s) { s.build_error = "no server"; });
  ASSERT_TRUE(audio_->RaiseError(*mic, "server gone"));
  ASSERT_TRUE(audio_->RaiseError(*speaker, "server gone"));
  const auto stop = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("kivo_voice_stop_capture"), nullptr);
  EXPECT_EQ(Call("kivo_voice_stop_playback"), nullptr);
  // Failing rebuilds must not hold up the stops: both together finish well within the retry loop's
  // reach.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 3s);
  EXPECT_FALSE(capture_running());
  EXPECT_FALSE(playback_running());
}

TEST_F(VoiceCommands, TheSpeakerCallbackPlaysTheJitterBufferOnEveryChannel) {
  // Stereo from 8000 to 96000 Hz includes 48000, so the speaker opens at 2 channels and 48000 Hz
  // with no converter.
  audio_->script(kOut).ranges = std::vector<ConfigRange>{{2, 8000, 96000}};
  EXPECT_EQ(Call("kivo_voice_start_playback"), nullptr);
  testing::PacketMaker maker;
  // Three consecutive packets, sequences 0 to 2, go to talker 9.
  for (int seq = 0; seq < 3; ++seq) push_voice_packet(voice(), kSession, seq, maker.Next());
  // Every sample starts at 9.0, so any sample the callback leaves unwritten fails the check that
  // the peak is at most 1.0.
  std::vector<float> buffer(2 * 480, 9.0f);
  ASSERT_TRUE(audio_->PullOutput(0, buffer));
  float peak = 0.0f;
  for (std::size_t f = 0; f < 480; ++f) {
    // The mono voice is written to both channels of each frame alike.
    EXPECT_EQ(buffer[2 * f], buffer[2 * f + 1]);
    peak = std::max(peak, std::abs(buffer[2 * f]));
  }
  EXPECT_GT(peak, 0.05f);
  EXPECT_LE(peak, 1.0f);
}

}  // namespace
}  // namespace desktop::voice
