// The system's audio host on a private PulseAudio daemon with virtual
// devices: what it reports, and streams that really capture and play.
#include "client/desktop/src/platform/audio/audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "client/testing/pulse_fixture.h"

namespace desktop::platform::audio {
namespace {

using namespace std::chrono_literals;

// A generous deadline for the audio system's answers on the rig.
Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }
using kivo::testing::PulseOptions;
using kivo::testing::PulseServer;

// Waits up to `limit` for `done`.
template <class F>
bool WaitUntil(F done, std::chrono::milliseconds limit = 10s) {
  // Polls every 5 ms instead of blocking, so `done` may take locks of its own; `done` is checked
  // before the deadline, so a condition met just at the limit still counts.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What a handler saw, shared with the test, which outlives the handler.
struct Seen {
  std::mutex mu;
  std::vector<float> samples;
  std::vector<std::string> errors;
  std::vector<std::size_t> call_sizes;  // values per data callback
  // Atomic so WaitUntil predicates can read it without `mu`.
  std::atomic<int> calls{0};
  // True for the span of a Recorder::OnData call, so the destructor can tell whether it ran during
  // a callback.
  std::atomic<bool> in_callback{false};
  std::atomic<bool> released{false};
  // Set if a callback overlaps or follows the handler's release; the stream contract requires it
  // to stay false.
  std::atomic<bool> callback_after_release{false};
  // The thread of the first data callback, written under `mu`.
  std::thread::id callback_thread;
  // Stays true only while every data callback ran on callback_thread.
  bool one_thread = true;
};

class Recorder final : public InputHandler {
 public:
  explicit Recorder(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  // Runs when the stream releases the handler; a callback still in flight here would break the
  // promise that dropping a stream waits for its callbacks.
  ~Recorder() override {
    if (seen_->in_callback) seen_->callback_after_release = true;
    seen_->released = true;
  }
  void OnData(std::span<const float> samples) override {
    seen_->in_callback = true;
    if (seen_->released) seen_->callback_after_release = true;
    {
      std::lock_guard lock(seen_->mu);
      // calls is still 0 only on the first callback, since it is incremented after this block;
      // callbacks run one at a time, so nothing races this check.
      if (seen_->calls == 0) seen_->callback_thread = std::this_thread::get_id();
      seen_->one_thread = seen_->one_thread && seen_->callback_thread == std::this_thread::get_id();
      // Samples pile up for the stream's whole run; tests read the tail under `mu`.
      seen_->samples.insert(seen_->samples.end(), samples.begin(), samples.end());
      seen_->call_sizes.push_back(samples.size());
    }
    // Incremented after the data is stored, so a test that sees calls > n also finds the samples
    // of those n calls.
    ++seen_->calls;
    seen_->in_callback = false;
  }
  void OnError(std::string_view text) override {
    std::lock_guard lock(seen_->mu);
    seen_->errors.emplace_back(text);
  }

 private:
  std::shared_ptr<Seen> seen_;
};

class TonePlayer final : public OutputHandler {
 public:
  TonePlayer(std::shared_ptr<Seen> seen, unsigned channels) : seen_(std::move(seen)), channels_(channels) {}
  ~TonePlayer() override { seen_->released = true; }
  void OnData(std::span<float> buffer) override {
    // Writes a 1 kHz sine at half amplitude for a 48 kHz stream, the same value in every channel
    // of a frame; `at_` counts frames and steps after a frame's last channel, so with 2 channels
    // indexes 0 and 1 get frame 0's value and 2 and 3 frame 1's.
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      // at_ is kept across calls, so the tone continues without a jump between periods.
      buffer[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * double(at_) / 48000.0));
      if (i % channels_ == channels_ - 1) ++at_;
    }
    {
      std::lock_guard lock(seen_->mu);
      seen_->call_sizes.push_back(buffer.size());
    }
    ++seen_->calls;
  }
  void OnError(std::string_view text) override {
    std::lock_guard lock(seen_->mu);
    seen_->errors.emplace_back(text);
  }

 private:
  std::shared_ptr<Seen> seen_;
  unsigned channels_;
  std::size_t at_ = 0;
};

std::vector<std::int16_t> ToPcm(const std::vector<float>& samples) {
  std::vector<std::int16_t> out;
  for (float s : samples) out.push_back(static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
  return out;
}

TEST(AudioHost, DescribesTheDefaultDevicesAsTheyRun) {
  struct Case {
    PulseOptions options;
    ConfigRange mic;
    ConfigRange speaker;
  };
  // The expected ranges show the options' order as rate, mic channels, speaker channels; the third
  // case swaps the counts so a mixed-up mic and speaker would fail.
  const Case cases[] = {
      {{48000, 1, 2}, {1, 48000, 48000}, {2, 48000, 48000}},
      {{44100, 1, 2}, {1, 44100, 44100}, {2, 44100, 44100}},
      {{48000, 2, 1}, {2, 48000, 48000}, {1, 48000, 48000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.options.rate << " Hz, mic " << c.options.mic_channels);
    PulseServer pulse(c.options);
    pulse.UseInThisProcess();
    auto host = system_host();
    auto mic = host->DefaultInputDevice(Soon());
    auto speaker = host->DefaultOutputDevice(Soon());
    ASSERT_TRUE(mic && speaker);
    EXPECT_EQ(mic->name, "Mic");
    EXPECT_EQ(mic->id, "mic");
    EXPECT_EQ(mic->direction, Direction::kInput);
    EXPECT_EQ(speaker->name, "Speaker");
    // Each device's single range must have min and max equal to the running rate, and
    // DefaultConfig must repeat that channel count and rate.
    for (auto [device, want] : {std::pair{*mic, c.mic}, std::pair{*speaker, c.speaker}}) {
      auto ranges = host->SupportedConfigs(device, Soon());
      ASSERT_TRUE(ranges.ok()) << ranges.error();
      ASSERT_EQ(ranges.value().size(), 1u);
      EXPECT_EQ(ranges.value()[0].channels, want.channels);
      EXPECT_EQ(ranges.value()[0].min_rate, want.min_rate);
      EXPECT_EQ(ranges.value()[0].max_rate, want.max_rate);
      auto config = host->DefaultConfig(device, Soon());
      ASSERT_TRUE(config.ok()) << config.error();
      EXPECT_EQ(config.value().channels, want.channels);
      EXPECT_EQ(config.value().sample_rate, want.min_rate);
    }
  }
}

// The daemon ends when `pulse` leaves this scope, leaving a Device value that names a device no
// longer there.
TEST(AudioHost, NoDaemonMeansNoDeviceAndFailingQueries) {
  std::optional<Device> mic;
  {
    PulseServer pulse;
    pulse.UseInThisProcess();
    mic = system_host()->DefaultInputDevice(Soon());
    ASSERT_TRUE(mic);
  }
  // With no server, default-device queries find none and configuration queries fail.
  EXPECT_FALSE(system_host()->DefaultInputDevice(Soon()));
  EXPECT_FALSE(system_host()->DefaultOutputDevice(Soon()));
  EXPECT_FALSE(system_host()->SupportedConfigs(*mic, Soon()).ok());
  EXPECT_FALSE(system_host()->DefaultConfig(*mic, Soon()).ok());
  auto seen = std::make_shared<Seen>();
  // A failed build must still release the handler; `seen` outlives it to show that.
  auto stream = system_host()->BuildInputStream(*mic, {1, 48000, 0}, std::make_unique<Recorder>(seen), Soon());
  EXPECT_FALSE(stream.ok());
  EXPECT_TRUE(seen->released);
}

class AudioStreams : public ::testing::Test {
 protected:
  // Each fixture test gets its own daemon, made usable by this process before the test body asks
  // for devices.
  AudioStreams() { pulse_.UseInThisProcess(); }
  // optional::value throws when no default device is found, failing the test at once.
  Device Mic() { return system_host()->DefaultInputDevice(Soon()).value(); }
  Device Speaker() { return system_host()->DefaultOutputDevice(Soon()).value(); }

  PulseServer pulse_;
  kivo::testing::TempDir dir_{"kivo-audio"};
};

TEST_F(AudioStreams, InputStreamDeliversTheMicrophoneOnOneThreadOfItsOwn) {
  const std::string tone = dir_.File("tone.wav");
  kivo::testing::MakeTone(tone, 1000, 3.0);
  auto seen = std::make_shared<Seen>();
  auto stream = system_host()->BuildInputStream(Mic(), {1, 48000, 0}, std::make_unique<Recorder>(seen), Soon());
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ(seen->calls, 0) << "no callback before Play";
  ASSERT_TRUE(stream.value()->Play(Soon()).ok());
  kivo::testing::PulsePlayer player(pulse_, tone);
  // Waits for over two seconds of 48 kHz mono and for the last 4800 samples (100 ms) to be mostly
  // 1 kHz, so the check reads the captured tone, not the silence before playback began.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(seen->mu);
    return seen->samples.size() > 48000 * 2 &&
           kivo::testing::ToneShare(ToPcm({seen->samples.end() - 4800, seen->samples.end()}), 1000) > 0.9;
  }, 15s));
  // Dropping the stream must release the handler with no callback during or after the release.
  stream.value().reset();
  EXPECT_TRUE(seen->released);
  EXPECT_FALSE(seen->callback_after_release);
  std::lock_guard lock(seen->mu);
  EXPECT_TRUE(seen->one_thread);
  // Callbacks run on a host thread, never the test's own.
  EXPECT_NE(seen->callback_thread, std::this_thread::get_id());
  EXPECT_TRUE(seen->errors.empty());
}

TEST_F(AudioStreams, OutputStreamReachesTheSpeaker) {
  // Mono and stereo output; TonePlayer writes the same value to each channel, so the tone should
  // reach the recorder either way.
  for (unsigned channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    kivo::testing::PulseRecorder recorder(pulse_);
    auto seen = std::make_shared<Seen>();
    auto stream = system_host()->BuildOutputStream(Speaker(), {static_cast<std::uint16_t>(channels), 48000, 0},
                                                   std::make_unique<TonePlayer>(seen, channels), Soon());
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE(stream.value()->Play(Soon()).ok());
    ASSERT_TRUE(WaitUntil([&] {
      auto rec = recorder.Snapshot();
      // Needs more than 9600 recorded values, with the last 4800 of them mostly 1 kHz.
      return rec.size() > 9600 && kivo::testing::ToneShare({rec.end() - 4800, rec.end()}, 1000) > 0.9;
    }, 15s));
    stream.value().reset();
    EXPECT_TRUE(seen->released);
  }
}

// One callback per 10 ms period (480 frames at 48 kHz) in each direction,
// not a stream of small pieces: the period sets the wake-ups, the audio
// server's work and the latency of both sides.
TEST_F(AudioStreams, BothDirectionsRunInTenMillisecondPeriods) {
  auto mic = std::make_shared<Seen>();
  auto speaker = std::make_shared<Seen>();
  auto input = system_host()->BuildInputStream(Mic(), {1, 48000, 0}, std::make_unique<Recorder>(mic), Soon());
  auto output =
      system_host()->BuildOutputStream(Speaker(), {2, 48000, 0}, std::make_unique<TonePlayer>(speaker, 2), Soon());
  ASSERT_TRUE(input.ok() && output.ok());
  ASSERT_TRUE(input.value()->Play(Soon()).ok());
  ASSERT_TRUE(output.value()->Play(Soon()).ok());
  // 100 callbacks each is about a second at 10 ms periods, enough for a stable median.
  ASSERT_TRUE(WaitUntil([&] { return mic->calls >= 100 && speaker->calls >= 100; }, 20s));
  // Both streams are dropped before call_sizes is copied without the lock, so no callback can
  // append during the copy.
  input.value().reset();
  output.value().reset();
  for (auto [seen, channels] : {std::pair{mic, 1u}, std::pair{speaker, 2u}}) {
    SCOPED_TRACE(channels);
    std::vector<std::size_t> sizes = seen->call_sizes;
    std::sort(sizes.begin(), sizes.end());
    // call_sizes holds values, so dividing by channels gives frames; the median ignores odd first
    // or last periods, and 240 to 960 frames allows 5 to 20 ms around the 480-frame period.
    const std::size_t median_frames = sizes[sizes.size() / 2] / channels;
    EXPECT_GE(median_frames, 240u);
    EXPECT_LE(median_frames, 960u);
  }
}

TEST_F(AudioStreams, RefusedConfigurationFailsAndReleasesTheHandler) {
  auto seen = std::make_shared<Seen>();
  // A three-channel request is expected to exceed the mic's own channel count, so the build is
  // refused with a text and the handler still released.
  auto stream = system_host()->BuildInputStream(Mic(), {3, 48000, 0}, std::make_unique<Recorder>(seen), Soon());
  ASSERT_FALSE(stream.ok());
  EXPECT_FALSE(stream.error().empty());
  EXPECT_TRUE(seen->released);
  // An output stream on an input device must fail, as BuildOutputStream requires a device of the
  // matching direction.
  auto wrong_way =
      system_host()->BuildOutputStream(Mic(), {1, 48000, 0}, std::make_unique<TonePlayer>(seen, 1), Soon());
  EXPECT_FALSE(wrong_way.ok());
}

TEST_F(AudioStreams, AStreamCutOffReportsOnceAndStopsCalling) {
  auto seen = std::make_shared<Seen>();
  auto stream = system_host()->BuildInputStream(Mic(), {1, 48000, 0}, std::make_unique<Recorder>(seen), Soon());
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE(stream.value()->Play(Soon()).ok());
  ASSERT_TRUE(WaitUntil([&] { return seen->calls > 5; }));
  // Cutting off the server mid-run is the stream error under test.
  ASSERT_TRUE(pulse_.UnloadProtocol());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(seen->mu);
    return !seen->errors.empty();
  }));
  const int calls = seen->calls;
  std::this_thread::sleep_for(300ms);
  // Allows one more data call in case one was in flight when the error was seen; any more after
  // the error fails the test.
  EXPECT_LE(seen->calls, calls + 1) << "no data after the error";
  {
    std::lock_guard lock(seen->mu);
    // The error is reported exactly once although the server stays gone for the whole 300 ms.
    EXPECT_EQ(seen->errors.size(), 1u);
  }
  // A stream that reported an error still has to be dropped, and dropping it releases the handler.
  stream.value().reset();
  EXPECT_TRUE(seen->released);
}

}  // namespace
}  // namespace desktop::platform::audio
