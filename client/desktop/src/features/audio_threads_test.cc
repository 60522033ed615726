// The microphone and speaker threads on a private PulseAudio daemon: a tone
// fed to the virtual microphone becomes 10 ms Opus frames, packets in the
// jitter buffer come out of the virtual speaker, and the faults a real
// device brings.
#include "client/desktop/src/voice/audio_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/voice/testing/test_util.h"
#include "client/testing/pulse_fixture.h"

namespace desktop::voice {
namespace {

namespace audio = platform::audio;
using kivo::testing::PulseOptions;
using kivo::testing::PulseServer;
using Frame = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A generous deadline for the audio system's answers on the rig.
audio::Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

// A capture or playback thread as the voice commands run it.
class AudioThread {
 public:
  // Starts the thread at once: the body receives, by move, the receiving end of a stop queue and
  // the sending end of a ready queue. It must send its one report through the ready queue and
  // return once the stop message comes, after which `ended_` is set so that Stop can see it
  // without blocking on join.
  template <class Body>
  explicit AudioThread(Body body) {
    auto [stop_tx, stop_rx] = StopQueue::Make();
    auto [ready_tx, ready_rx] = ReadyQueue::Make();
    stop_tx_ = std::move(stop_tx);
    ready_rx_ = std::move(ready_rx);
    // `this` is captured, so the thread writes `ended_` of this object; the object must stay alive
    // until Stop has joined the thread.
    thread_ = std::thread([this, body, rx = std::move(stop_rx), tx = std::move(ready_tx)]() mutable {
      body(std::move(rx), std::move(tx));
      ended_ = true;
    });
  }
  // Stopping here means a test that returns early, on a failed assertion, still sends the stop
  // message and joins a thread that ends within 5 s.
  ~AudioThread() { Stop(); }

  // The one report; a text when it failed, "timeout" when none came.
  std::string Report() {
    // Stays Ok only if the thread's report says so; a failed report replaces it with one that
    // carries its error text.
    platform::Status report = platform::Ok();
    // Any answer other than an item, whether a timeout or a closed queue, is reported as
    // "timeout", with a 10 s wait.
    if (ready_rx_.RecvUntil(SteadyClock::now() + 10s, &report) != ReadyQueue::Wait::kItem) return "timeout";
    return report.ok() ? "" : report.error();
  }
  // True when the thread has ended within `limit` of the stop message.
  bool Stop(std::chrono::milliseconds limit = 5s) {
    // Once joined, the thread is no longer joinable, so a second Stop, such as the destructor's
    // after a test's own call, returns true without sending anything.
    if (!thread_.joinable()) return true;
    stop_tx_.Send(StopMessage{});
    // Drops the sending end once the single stop message has been sent.
    stop_tx_.Reset();
    const auto deadline = SteadyClock::now() + limit;
    // Polls `ended_` instead of joining straight away, so a body that ignores the stop makes Stop
    // return false after `limit` rather than hang the test.
    while (!ended_) {
      if (SteadyClock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    thread_.join();
    return true;
  }

 private:
  StopQueue::Sender stop_tx_;
  ReadyQueue::Receiver ready_rx_;
  // Atomic because the thread writes it and the test thread reads it.
  std::atomic<bool> ended_{false};
  std::thread thread_;

 public:
  bool ended() const { return ended_; }
};

// The capture thread whose frames the test takes.
struct Capture {
  // The capture thread gives away its frame queue's receiver through a callback; that callback
  // sends it over a handover queue, so the test thread can take it with Frames.
  Capture(audio::Device device, audio::StreamConfig config) {
    auto [tx, rx] = platform::ThreadQueue<platform::FrameQueue::Receiver>::Make();
    queues = std::move(rx);
    thread = std::make_unique<AudioThread>(
        [device, config, tx = std::move(tx)](StopQueue::Receiver stop, ReadyQueue::Sender ready) {
          // The inner callback holds `tx` by reference, which stays valid because it is only
          // called while the outer lambda, which owns `tx`, is running.
          capture_thread_main(device, config, std::move(stop), std::move(ready),
                              [&tx](platform::FrameQueue::Receiver frames) { tx.Send(std::move(frames)); });
        });
  }
  // The receiving end of frame_queue, once the thread handed it over.
  std::optional<platform::FrameQueue::Receiver> Frames() {
    platform::FrameQueue::Receiver rx;
    using Handover = platform::ThreadQueue<platform::FrameQueue::Receiver>;
    // Gives up after 1 s; nullopt means no queue was handed over, as when the stream failed to
    // open.
    if (queues.RecvUntil(SteadyClock::now() + 1s, &rx) != Handover::Wait::kItem) return std::nullopt;
    return rx;
  }
  platform::ThreadQueue<platform::FrameQueue::Receiver>::Receiver queues;
  std::unique_ptr<AudioThread> thread;
};

std::vector<std::int16_t> Decode(Decoder& decoder, const Frame& frame) {
  // Room for 960 samples, 20 ms at 48 kHz mono; a 10 ms frame fills only 480 of them.
  std::vector<std::int16_t> pcm(960);
  int n = opus_decode(decoder.get(), frame.data(), static_cast<opus_int32>(frame.size()), pcm.data(), 960, 0);
  // opus_decode returns a negative error code on failure, which becomes an empty vector so that
  // the callers' size checks fail.
  pcm.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return pcm;
}

// Waits for `done`, polling.
template <class F>
bool WaitUntil(F done, std::chrono::milliseconds limit) {
  // Checks `done` every 10 ms and returns false once `limit` has passed while `done` is still
  // false.
  const auto deadline = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class CaptureThread : public ::testing::TestWithParam<PulseOptions> {
 protected:
  // Starts the private daemon with this case's options and points the process at it before any
  // device is looked up.
  CaptureThread() : pulse_(GetParam()) { pulse_.UseInThisProcess(); }
  audio::Device Mic() { return audio::system_host()->DefaultInputDevice(Soon()).value(); }
  audio::StreamConfig MicConfig() { return audio::system_host()->DefaultConfig(Mic(), Soon()).value(); }

  PulseServer pulse_;
  kivo::testing::TempDir dir_{"kivo-capture"};
};

TEST_P(CaptureThread, AToneBecomesTenMillisecondFramesOfThatTone) {
  const std::string tone = dir_.File("tone.wav");
  // A 1000 Hz tone, the frequency ToneShare looks for below.
  kivo::testing::MakeTone(tone, 1000, 6.0, 0.5);
  Capture capture(Mic(), MicConfig());
  ASSERT_EQ(capture.thread->Report(), "");
  auto frames = capture.Frames();
  ASSERT_TRUE(frames);
  // The player starts only after the capture runs and its queue is in hand, so the earliest frames
  // are silence.
  kivo::testing::PulsePlayer player(pulse_, tone);

  // Wait for the tone, then count what two seconds bring.
  Decoder decoder = Decoder::Create().value();
  Frame frame;
  const auto deadline = SteadyClock::now() + 15s;
  // Frames before the tone are decoded and then dropped; decoding them keeps the decoder in step
  // with the stream.
  for (;;) {
    ASSERT_EQ(frames->RecvUntil(deadline, &frame), platform::FrameQueue::Wait::kItem) << "the tone never arrived";
    auto pcm = Decode(decoder, frame);
    if (kivo::testing::ToneShare(pcm, 1000) > 0.8) break;
  }
  const auto begin = SteadyClock::now();
  std::size_t count = 0, tonal = 0;
  while (SteadyClock::now() - begin < 2s) {
    ASSERT_EQ(frames->RecvUntil(SteadyClock::now() + 1s, &frame), platform::FrameQueue::Wait::kItem);
    ASSERT_GE(frame.size(), 1u);
    ASSERT_LE(frame.size(), kMaxFrameBytes);
    auto pcm = Decode(decoder, frame);
    // 480 samples even on the 44.1 kHz device, so frames are decoded at 48 kHz whatever rate the
    // device runs at.
    ASSERT_EQ(pcm.size(), 480u) << "10 ms at 48 kHz";
    tonal += kivo::testing::ToneShare(pcm, 1000) > 0.8;
    ++count;
  }
  // Two seconds at 100 frames a second gives 200; 180 to 220 passes.
  EXPECT_NEAR(static_cast<double>(count), 200.0, 20.0) << "100 frames a second";
  // Integer arithmetic: 200 frames need at least 180 tonal ones.
  EXPECT_GE(tonal, count * 9 / 10);
  EXPECT_TRUE(capture.thread->Stop());
}

TEST_P(CaptureThread, StopDeliversTheQueuedFramesAndClosesTheQueue) {
  Capture capture(Mic(), MicConfig());
  ASSERT_EQ(capture.thread->Report(), "");
  auto frames = capture.Frames();
  ASSERT_TRUE(frames);
  // 30 queued frames, 300 ms of audio, make sure there is something to drain.
  ASSERT_TRUE(WaitUntil([&] { return frames->Size() >= 30; }, 10s));
  ASSERT_TRUE(capture.thread->Stop());
  // Read after the thread has ended, so no frame can be added after this count.
  const std::size_t queued = frames->Size();
  std::size_t taken = 0;
  Frame frame;
  while (frames->RecvUntil(SteadyClock::now() + 1s, &frame) == platform::FrameQueue::Wait::kItem) ++taken;
  EXPECT_EQ(taken, queued);
  // Closed, not a timeout, once drained: the thread let go of the sending end when it stopped.
  EXPECT_EQ(frames->RecvUntil(SteadyClock::now() + 1s, &frame), platform::FrameQueue::Wait::kClosed);
}

INSTANTIATE_TEST_SUITE_P(Devices, CaptureThread,
                         ::testing::Values(PulseOptions{48000, 1, 2}, PulseOptions{44100, 1, 2},
                                           PulseOptions{48000, 2, 2}),
                         [](const auto& info) {
                           // Names a case such as "44100Hz_1ch" from the rate and the microphone
                           // channels.
                           return std::to_string(info.param.rate) + "Hz_" +
                                  std::to_string(info.param.mic_channels) + "ch";
                         });

class AudioThreadFaults : public ::testing::Test {
 protected:
  AudioThreadFaults() { pulse_.UseInThisProcess(); }
  PulseServer pulse_;
};

TEST_F(AudioThreadFaults, AStreamTheLibraryRefusesIsReportedAndStartsNoUplink) {
  audio::Device mic = audio::system_host()->DefaultInputDevice(Soon()).value();
  // A stream config the audio library refuses, used for the microphone here and for the speaker
  // below.
  Capture capture(mic, {3, 48000, 0});
  // An rfind at position 0 returns 0 only when the report starts with this prefix.
  EXPECT_EQ(capture.thread->Report().rfind("could not open microphone stream: ", 0), 0u);
  EXPECT_FALSE(capture.Frames()) << "no uplink without a running stream";
  // After a failed open the thread ends without being sent a stop message.
  EXPECT_TRUE(WaitUntil([&] { return capture.thread->ended(); }, 5s)) << "the thread ended by itself";

  bridge::testing::ProgramDir dir;
  lib::testing::ProgramHost host(dir.path());
  audio::Device speaker = audio::system_host()->DefaultOutputDevice(Soon()).value();
  // Captures `speaker` and `host` by reference; both are declared first, so they are destroyed
  // after `playback`.
  AudioThread playback([&](StopQueue::Receiver stop, ReadyQueue::Sender ready) {
    playback_thread_main(speaker, {3, 48000, 0}, host.app(), std::move(stop), std::move(ready));
  });
  EXPECT_EQ(playback.Report().rfind("could not open speaker stream: ", 0), 0u);
}

TEST_F(AudioThreadFaults, AServerThatGoesAwayGivesOneLineAndTheThreadsStillStop) {
  bridge::testing::ProgramDir dir;
  lib::testing::ProgramHost host(dir.path());
  testing::CapturedLines lines;
  Capture capture(audio::system_host()->DefaultInputDevice(Soon()).value(), {1, 48000, 0});
  ASSERT_EQ(capture.thread->Report(), "");
  audio::Device speaker = audio::system_host()->DefaultOutputDevice(Soon()).value();
  AudioThread playback([&](StopQueue::Receiver stop, ReadyQueue::Sender ready) {
    playback_thread_main(speaker, {2, 48000, 0}, host.app(), std::move(stop), std::move(ready));
  });
  ASSERT_EQ(playback.Report(), "");
  auto frames = capture.Frames();
  ASSERT_TRUE(frames);
  // Five frames show the capture stream was running before the server goes away.
  ASSERT_TRUE(WaitUntil([&] { return frames->Size() >= 5; }, 10s));

  ASSERT_TRUE(pulse_.UnloadProtocol());
  ASSERT_TRUE(WaitUntil([&] { return lines.lines().size() >= 2; }, 10s));
  // Waits a bit longer, so a flood of repeated error lines would have time to show up in the
  // count.
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> got = lines.lines();
  // The two threads log in either order; sorting puts "capture" ahead of "playback".
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 2u) << "one line per stream, no flood";
  EXPECT_EQ(got[0].rfind("[voice] capture stream error: ", 0), 0u) << got[0];
  EXPECT_EQ(got[1].rfind("[voice] playback stream error: ", 0), 0u) << got[1];
  EXPECT_FALSE(capture.thread->ended()) << "the threads wait for their stop";
  EXPECT_FALSE(playback.ended());
  EXPECT_TRUE(capture.thread->Stop());
  EXPECT_TRUE(playback.Stop());
}

class PlaybackThread : public ::testing::TestWithParam<PulseOptions> {
 protected:
  PlaybackThread() : pulse_(GetParam()) {
    pulse_.UseInThisProcess();
    speaker_ = audio::system_host()->DefaultOutputDevice(Soon()).value();
    config_ = audio::system_host()->DefaultConfig(speaker_, Soon()).value();
    // Sets the voice state to the device's rate before any playback thread starts.
    set_playback_rate(voice(), config_.sample_rate);
  }
  VoiceState& voice() { return *host_.app()->state().Get<VoiceState>(); }
  std::unique_ptr<AudioThread> Start() {
    return std::make_unique<AudioThread>([this](StopQueue::Receiver stop, ReadyQueue::Sender ready) {
      playback_thread_main(speaker_, config_, host_.app(), std::move(stop), std::move(ready));
    });
  }

  PulseServer pulse_;
  bridge::testing::ProgramDir dir_;
  // Declared after `dir_`, so `dir_` is built first and its path already exists here.
  lib::testing::ProgramHost host_{dir_.path()};
  audio::Device speaker_;
  audio::StreamConfig config_;
};

TEST_P(PlaybackThread, PacketsInTheJitterBufferComeOutOfTheSpeakerAndSilenceOtherwise) {
  kivo::testing::PulseRecorder recorder(pulse_);
  auto thread = Start();
  ASSERT_EQ(thread->Report(), "");
  // Nothing queued: the speaker gets digital silence.
  ASSERT_TRUE(recorder.WaitForSamples(48001, 10s));
  std::vector<std::int16_t> quiet = recorder.Snapshot();
  const auto loudest = [](const std::vector<std::int16_t>& s, std::size_t from) {
    int peak = 0;
    for (std::size_t i = from; i < s.size(); ++i) peak = std::max(peak, std::abs(int(s[i])));
    return peak;
  };
  // Exactly zero: silence here means no sample at all, not just quiet ones.
  EXPECT_EQ(loudest(quiet, 0), 0);

  // Two seconds of a 440 Hz tone, one packet every 10 ms.
  testing::PacketMaker maker;
  const std::size_t before = quiet.size();
  // one every 10 ms of the clock, as a sender's packets come: a loaded
  // machine that wakes this thread late must not slow the stream down
  const auto first = SteadyClock::now();
  // 200 packets from session 1, sequence 0 to 199, two seconds at one per 10 ms.
  for (int seq = 0; seq < 200; ++seq) {
    push_voice_packet(voice(), 1, seq, maker.Next(8000.0));
    std::this_thread::sleep_until(first + (seq + 1) * 10ms);
  }
  // the recording runs on 300 ms past the last packet
  ASSERT_TRUE(recorder.WaitForSamples(recorder.Recorded() + 14400, 10s));
  std::vector<std::int16_t> heard = recorder.Stop();
  // More than 48000 samples must follow the silent part, or there would be too little to judge the
  // tone by.
  ASSERT_GT(heard.size(), before + 48000);
  // The 100 ms of what came after the silence that hold the tone best.
  std::size_t best = before;
  double best_share = 0.0;
  // Windows of 4800 samples that don't overlap, starting where the silence ended; a partial window
  // at the end is skipped.
  for (std::size_t at = before; at + 4800 <= heard.size(); at += 4800) {
    double share = kivo::testing::ToneShare({heard.begin() + at, heard.begin() + at + 4800}, 440);
    // The comma operator records both the new share and where its window starts.
    if (share > best_share) best_share = share, best = at;
  }
  std::printf("speaker at %u Hz: 440 Hz share %.3f, peak %d\n", GetParam().rate, best_share, loudest(heard, best));
  EXPECT_GT(best_share, 0.9) << "the tone came out";
  // `loudest` scans from `best` to the end of the recording, not only the 4800-sample window.
  EXPECT_GT(loudest(heard, best), 4000);
  EXPECT_TRUE(thread->Stop());
}

INSTANTIATE_TEST_SUITE_P(Devices, PlaybackThread,
                         ::testing::Values(PulseOptions{48000, 1, 2}, PulseOptions{44100, 1, 2},
                                           PulseOptions{48000, 1, 1}),
                         [](const auto& info) {
                           // Names a case from the rate and the speaker channels, so the mono
                           // speaker case becomes "48000Hz_1ch".
                           return std::to_string(info.param.rate) + "Hz_" +
                                  std::to_string(info.param.speaker_channels) + "ch";
                         });

}  // namespace
}  // namespace desktop::voice
