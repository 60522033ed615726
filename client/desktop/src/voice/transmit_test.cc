#include "client/desktop/src/voice/transmit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "client/desktop/src/voice/capture.h"

namespace desktop::voice {
namespace {

using Pcm = std::vector<std::int16_t>;

Pcm Silence(double seconds) { return Pcm(static_cast<std::size_t>(seconds * kCodecRate), 0); }

// White noise of the given RMS level (dB below full scale).
Pcm Noise(double seconds, double level_db) {
  std::mt19937 random(7);
  std::normal_distribution<double> sample(0.0, 32768.0 * std::pow(10.0, level_db / 20.0));
  Pcm out(static_cast<std::size_t>(seconds * kCodecRate));
  for (std::int16_t& s : out) s = static_cast<std::int16_t>(std::clamp(sample(random), -32768.0, 32767.0));
  return out;
}

// Voiced syllables: the harmonics of 150 Hz under a 4 Hz envelope, peaking
// near -16 dB.
Pcm Syllables(double seconds) {
  Pcm out(static_cast<std::size_t>(seconds * kCodecRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kCodecRate;
    const double envelope = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * 4.0 * t);
    double s = 0.0;
    for (int k = 1; k < 12; ++k) s += std::sin(2.0 * std::numbers::pi * 150.0 * k * t) / k;
    out[i] = static_cast<std::int16_t>(6000.0 * envelope * s);
  }
  return out;
}

Pcm Join(std::initializer_list<Pcm> parts) {
  Pcm out;
  for (const Pcm& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What a gate let out of a signal, frame by frame.
struct Outcome {
  std::vector<bool> sent;  // per input frame
  std::size_t frames = 0;  // frames sent, pre-roll included
  std::size_t lasts = 0;
  std::size_t preroll = 0;  // pre-roll frames of the first burst
  std::size_t first = 0;    // input frame of the first burst's onset
};

Outcome Feed(TransmitGate& gate, const Pcm& pcm) {
  Outcome o;
  for (std::size_t f = 0; f + kFrameSamples <= pcm.size(); f += kFrameSamples) {
    const TransmitGate::Decision d = gate.Decide(std::span(pcm).subspan(f, kFrameSamples));
    o.sent.push_back(d.send);
    if (!d.send) continue;
    if (o.frames == 0) {
      o.preroll = d.preroll;
      o.first = f / kFrameSamples;
    }
    o.frames += 1 + d.preroll;
    o.lasts += d.last ? 1 : 0;
  }
  return o;
}

std::shared_ptr<TransmitControl> Control(TransmitMode mode) {
  auto control = std::make_shared<TransmitControl>();
  control->mode.store(static_cast<int>(mode));
  return control;
}

TEST(FrameLevelDb, FullScaleSilenceAndATenth) {
  EXPECT_FLOAT_EQ(frame_level_db(Pcm(480, 0)), kSilenceDb);
  EXPECT_FLOAT_EQ(frame_level_db({}), kSilenceDb);
  EXPECT_NEAR(frame_level_db(Pcm(480, -32768)), 0.0f, 0.01f);
  EXPECT_NEAR(frame_level_db(Pcm(480, 3277)), -20.0f, 0.01f);
}

// Voice activity: silence and low noise send nothing, speech is sent from
// just before its onset and ends within the hold with one marked frame.
TEST(TransmitGate, VoiceActivitySendsSpeechAndNothingElse) {
  const struct {
    const char* name;
    Pcm signal;
    bool speech;
  } cases[] = {
      {"silence", Silence(2.0), false},
      {"low noise", Noise(3.0, -60.0), false},
      {"syllables after silence", Join({Silence(1.0), Syllables(1.0), Silence(1.0)}), true},
      {"syllables in low noise", Join({Noise(1.0, -60.0), Syllables(1.0), Noise(1.0, -60.0)}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = Control(TransmitMode::kVoiceActivity);
    TransmitGate gate = TransmitGate::Create(control).value();
    const Outcome o = Feed(gate, c.signal);
    if (!c.speech) {
      EXPECT_EQ(o.frames, 0u);
      EXPECT_FALSE(control->sending.load());
      continue;
    }
    EXPECT_EQ(o.lasts, 1u);
    EXPECT_EQ(o.preroll, kPreRollFrames);
    // the onset lies within the first few frames of the syllables
    EXPECT_GE(o.first, 100u);
    EXPECT_LE(o.first, 104u);
    // the last syllable ends at frame 200: the burst ends within the hold
    std::size_t end = o.sent.size();
    while (end > 0 && !o.sent[end - 1]) --end;
    EXPECT_GE(end, 200u);
    EXPECT_LE(end, 200u + kHoldFrames + 1);
    EXPECT_FALSE(control->sending.load());
  }
}

// Steady noise above the threshold goes out only while the preprocessor
// learns it, in the first moments.
TEST(TransmitGate, VoiceActivityLearnsSteadyNoiseAboveTheThreshold) {
  TransmitGate gate = TransmitGate::Create(Control(TransmitMode::kVoiceActivity)).value();
  const Outcome o = Feed(gate, Noise(4.0, -35.0));
  const std::size_t late = static_cast<std::size_t>(std::count(o.sent.begin() + 150, o.sent.end(), true));
  EXPECT_EQ(late, 0u) << o.frames << " frames sent in all";
}

// The frames sent ahead of the onset are the ones heard just before it.
TEST(TransmitGate, PreRollIsTheAudioJustBeforeTheOnset) {
  TransmitGate gate = TransmitGate::Create(Control(TransmitMode::kVoiceActivity)).value();
  const Pcm signal = Join({Noise(1.0, -70.0), Syllables(0.5)});
  for (std::size_t f = 0; f + kFrameSamples <= signal.size(); f += kFrameSamples) {
    const auto d = gate.Decide(std::span(signal).subspan(f, kFrameSamples));
    if (!d.send) continue;
    ASSERT_EQ(d.preroll, kPreRollFrames);
    EXPECT_TRUE(d.restart);
    for (std::size_t i = 0; i < d.preroll; ++i) {
      const std::size_t from = f - (d.preroll - i) * kFrameSamples;
      EXPECT_TRUE(std::equal(gate.PreRoll(i).begin(), gate.PreRoll(i).end(), signal.begin() + from)) << i;
    }
    return;
  }
  FAIL() << "nothing was sent";
}

// Push to talk from each source; mute and deafen send nothing in any mode.
TEST(TransmitGate, PushToTalkAndMuteInEachMode) {
  const Pcm loud = Syllables(0.5);  // 50 frames
  const struct {
    const char* name;
    TransmitMode mode;
    std::atomic<bool> TransmitControl::*flag;  // set for the run, or none
    std::size_t frames;
    std::size_t lasts;
  } cases[] = {
      {"continuous", TransmitMode::kContinuous, nullptr, 60, 0},
      {"push to talk, nothing held", TransmitMode::kPushToTalk, nullptr, 0, 0},
      {"push to talk, button", TransmitMode::kPushToTalk, &TransmitControl::button_held, 51, 1},
      {"push to talk, key", TransmitMode::kPushToTalk, &TransmitControl::key_held, 51, 1},
      {"push to talk, global key", TransmitMode::kPushToTalk, &TransmitControl::global_key_held, 51, 1},
      {"continuous, muted", TransmitMode::kContinuous, &TransmitControl::muted, 0, 0},
      {"continuous, deafened", TransmitMode::kContinuous, &TransmitControl::deafened, 0, 0},
      {"voice activity, muted", TransmitMode::kVoiceActivity, &TransmitControl::muted, 0, 0},
      {"voice activity, deafened", TransmitMode::kVoiceActivity, &TransmitControl::deafened, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = Control(c.mode);
    TransmitGate gate = TransmitGate::Create(control).value();
    if (c.flag != nullptr) ((*control).*(c.flag)).store(true);
    Outcome o = Feed(gate, loud);
    // then let go: push to talk sends one frame more, marked as the last
    if (c.mode == TransmitMode::kPushToTalk && c.flag != nullptr) ((*control).*(c.flag)).store(false);
    const Outcome after = Feed(gate, Silence(0.1));
    EXPECT_EQ(o.frames + after.frames, c.frames);
    EXPECT_EQ(o.lasts + after.lasts, c.lasts);
  }
}

// A mute in the middle of speech stops the burst at once, and the audio
// heard while muted never goes out after the unmute.
TEST(TransmitGate, MuteStopsABurstAtOnceAndKeepsNothingForLater) {
  auto control = Control(TransmitMode::kVoiceActivity);
  TransmitGate gate = TransmitGate::Create(control).value();
  const Pcm speech = Syllables(1.0);
  EXPECT_GT(Feed(gate, Join({Silence(0.5), speech})).frames, 0u);
  control->muted.store(true);
  const Outcome muted = Feed(gate, speech);
  EXPECT_EQ(muted.frames, 0u);
  EXPECT_FALSE(control->sending.load());
  control->muted.store(false);
  const Outcome again = Feed(gate, speech);
  EXPECT_LE(again.preroll, again.first) << "frames heard while muted went out";
}

// A mute or a deafen during a burst, in any mode, ends it with one frame
// of silence marked as the last; nothing of what is heard after it goes out,
// and a mute while nothing is sent marks nothing.
TEST(TransmitGate, MuteAndDeafenEndTheBurstWithAMarkedSilence) {
  const struct {
    const char* name;
    TransmitMode mode;
    std::atomic<bool> TransmitControl::*held;  // push to talk's source, or none
    std::atomic<bool> TransmitControl::*flag;
    std::size_t cuts;
  } cases[] = {
      {"continuous, muted", TransmitMode::kContinuous, nullptr, &TransmitControl::muted, 1},
      {"continuous, deafened", TransmitMode::kContinuous, nullptr, &TransmitControl::deafened, 1},
      {"voice activity, muted", TransmitMode::kVoiceActivity, nullptr, &TransmitControl::muted, 1},
      {"push to talk held, deafened", TransmitMode::kPushToTalk, &TransmitControl::button_held,
       &TransmitControl::deafened, 1},
      {"push to talk not held, muted", TransmitMode::kPushToTalk, nullptr, &TransmitControl::muted, 0},
  };
  const Pcm speech = Join({Silence(0.5), Syllables(0.5)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = Control(c.mode);
    if (c.held != nullptr) ((*control).*(c.held)).store(true);
    CaptureSetup setup = build_capture_pipeline(48000, 1, nullptr, control).value();
    std::vector<float> pcm(speech.begin(), speech.end());
    for (float& x : pcm) x /= 32767.0f;
    on_capture_data(setup.pipeline, pcm);
    std::vector<std::uint8_t> item;
    const auto drain = [&] {
      std::vector<std::size_t> sizes;
      while (setup.frames.RecvUntil(std::chrono::steady_clock::now(), &item) == platform::FrameQueue::Wait::kItem) {
        sizes.push_back(item.size());
      }
      return sizes;
    };
    const bool was_sending = !drain().empty();
    EXPECT_EQ(was_sending, c.cuts == 1);
    ((*control).*(c.flag)).store(true);
    on_capture_data(setup.pipeline, pcm);  // heard while muted
    const std::vector<std::size_t> after = drain();
    EXPECT_FALSE(control->sending.load());
    if (c.cuts == 0) {
      EXPECT_TRUE(after.empty());
      continue;
    }
    // the mark, then one frame, and nothing more
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], 0u);
    EXPECT_GT(after[1], 0u);
  }
}

// The pipeline marks the burst's last frame with an empty item ahead of it.
TEST(TransmitGate, PipelineMarksTheLastFrameOnTheQueue) {
  auto control = Control(TransmitMode::kPushToTalk);
  CaptureSetup setup = build_capture_pipeline(48000, 1, nullptr, control).value();
  std::vector<float> frame(kFrameSamples, 0.1f);
  on_capture_data(setup.pipeline, frame);
  control->button_held.store(true);
  for (int i = 0; i < 3; ++i) on_capture_data(setup.pipeline, frame);
  control->button_held.store(false);
  for (int i = 0; i < 3; ++i) on_capture_data(setup.pipeline, frame);
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> item;
  const auto now = std::chrono::steady_clock::now();
  while (setup.frames.RecvUntil(now, &item) == platform::FrameQueue::Wait::kItem) sizes.push_back(item.size());
  ASSERT_EQ(sizes.size(), 5u);
  for (std::size_t i : {0, 1, 2, 4}) EXPECT_GT(sizes[i], 0u) << i;
  EXPECT_EQ(sizes[3], 0u);
}

}  // namespace
}  // namespace desktop::voice
