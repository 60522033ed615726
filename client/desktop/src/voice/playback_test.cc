#include "client/desktop/src/voice/playback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "client/desktop/src/voice/testing/test_util.h"

namespace desktop::voice {
namespace {

using testing::CapturedLines;
using testing::FakeClock;

constexpr float kUnwritten = 7.0f;  // what the device buffer holds before the callback

class PlaybackTest : public ::testing::Test {
 protected:
  PlaybackTest() : voice(testing::MakeVoiceWithDecoder(clock)), talker(testing::AddTalker(*voice)) {}
  std::deque<std::int16_t>& ring() { return talker->ring.value; }
  std::vector<float> Play(std::size_t channels, std::size_t samples) {
    std::vector<float> buffer(samples, kUnwritten);
    on_playback_data(*voice, channels, buffer);
    return buffer;
  }

  FakeClock clock;
  std::unique_ptr<VoiceState> voice;
  TalkerHandle talker;
};

TEST_F(PlaybackTest, EachFrameTakesOneRingSampleOnEveryChannel) {
  ring() = {1000, 2000, 3000, 4000, 5000};
  std::vector<float> out = Play(2, 7);  // 3 whole frames and one short run
  auto v = [](int s) { return static_cast<float>(s) / 32767.0f; };
  EXPECT_EQ(out, (std::vector<float>{v(1000), v(1000), v(2000), v(2000), v(3000), v(3000), v(4000)}));
  EXPECT_EQ(ring(), (std::deque<std::int16_t>{5000}));
}

TEST_F(PlaybackTest, ADryRingWritesSilenceToTheRestOfTheBuffer) {
  ring().assign(100, 16384);
  std::vector<float> out = Play(2, 960);
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i], i < 200 ? 16384 / 32767.0f : 0.0f) << i;
  }
  EXPECT_TRUE(ring().empty());
  EXPECT_EQ(Play(1, 5), std::vector<float>(5, 0.0f));
}

TEST_F(PlaybackTest, FullScaleMapsTo32767) {
  ring() = {32767, -32768, 0};
  EXPECT_THAT(Play(1, 3), ::testing::ElementsAre(1.0f, -32768 / 32767.0f, 0.0f));
  EXPECT_FLOAT_EQ(-32768 / 32767.0f, -1.0000305f);
}

// The refill target is the callback's frames plus 1440: five packets are
// queued, a 10 ms stereo callback decodes four of them (1920 samples) and
// plays 480, leaving 1440 in the ring and one packet in the buffer.
TEST_F(PlaybackTest, RefillsTheRingToFramesPlus1440BeforeWriting) {
  testing::PacketMaker maker;
  for (std::int64_t seq = 0; seq < 5; ++seq) push_voice_packet(*voice, 1, seq, maker.Next());
  std::vector<float> out = Play(2, 960);
  EXPECT_EQ(ring().size(), 1440u);
  EXPECT_EQ(talker->jitter.value.packets.size(), 1u);
  EXPECT_EQ(talker->jitter.value.next_seq, 4);
  EXPECT_EQ(std::count(out.begin(), out.end(), kUnwritten), 0);
}

// The talkers' oldest samples are added, and a dry ring adds nothing; every
// channel carries the mix. A sum within 16 bits goes out exactly; one beyond
// is the limiter's (below).
TEST(PlaybackMix, TheDeviceGetsTheClampedSumOfTheTalkersOldestSamples) {
  const struct {
    const char* name;
    std::vector<std::deque<std::int16_t>> rings;
    std::vector<int> mixed;  // one per frame
  } cases[] = {
      {"two, one runs dry", {{1000, 2000, 3000}, {500, -500}}, {1500, 1500, 3000, 0}},
      {"up to full scale", {{30000, 2767, -100}, {2767, 30000}}, {32767, 32767, -100, 0}},
      {"down to full scale", {{-30000, -20000}, {-2768, -12768}}, {-32768, -32768, 0, 0}},
      {"three, all dry after one", {{1}, {2}, {3}}, {6, 0, 0, 0}},
      {"none", {}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto voice = testing::MakeVoiceWithDecoder(clock);
    for (std::size_t t = 0; t < c.rings.size(); ++t) {
      testing::AddTalker(*voice, static_cast<std::int64_t>(t) + 1)->ring.value = c.rings[t];
    }
    std::vector<float> out(7, kUnwritten);  // 3 stereo frames and one short run
    on_playback_data(*voice, 2, out);
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i], static_cast<float>(c.mixed[i / 2]) / 32767.0f) << i;
    }
  }
}

// Sums beyond 16 bits are no longer clamped: the limiter brings the loudest
// to its ceiling, under full scale, and turns the next frames down with it
// rather than letting them through at full level beside a clipped one.
TEST(PlaybackMix, ASumBeyondSixteenBitsIsLimitedNotClamped) {
  const struct {
    const char* name;
    std::vector<std::deque<std::int16_t>> rings;
    float peak;  // the first frame's sum
  } cases[] = {
      {"above full scale", {{30000, 30000, -100}, {10000, 2767}}, 40000.0f},
      {"below full scale", {{-30000, -20000}, {-30000, -12768}}, -60000.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto voice = testing::MakeVoiceWithDecoder(clock);
    for (std::size_t t = 0; t < c.rings.size(); ++t) {
      testing::AddTalker(*voice, static_cast<std::int64_t>(t) + 1)->ring.value = c.rings[t];
    }
    std::vector<float> out(3);
    on_playback_data(*voice, 1, out);
    EXPECT_NEAR(out[0] * 32767.0f, std::copysign(kLimiterCeiling, c.peak), 0.01f);
    const float gain = kLimiterCeiling / std::fabs(c.peak);
    EXPECT_NEAR(out[1] * 32767.0f, static_cast<float>(c.rings[0][1] + c.rings[1][1]) * gain, 0.01f) << "held";
    EXPECT_LT(voice->limiter.gain(), 1.0f);
  }
}

// Many more frames than one mixing pass: every talker's ring is drawn down
// by the same count.
TEST(PlaybackMix, LongBuffersAreMixedWhole) {
  FakeClock clock;
  auto voice = testing::MakeVoiceWithDecoder(clock);
  TalkerHandle a = testing::AddTalker(*voice, 1), b = testing::AddTalker(*voice, 2);
  a->ring.value.assign(3000, 100);
  b->ring.value.assign(1000, 20);
  std::vector<float> out(2000);
  on_playback_data(*voice, 1, out);
  EXPECT_EQ(out[999], 120 / 32767.0f);
  EXPECT_EQ(out[1000], 100 / 32767.0f);
  EXPECT_EQ(out[1999], 100 / 32767.0f);
  EXPECT_EQ(a->ring.value.size(), 1000u);
  EXPECT_TRUE(b->ring.value.empty());
}

TEST(OnPlaybackError, WritesOneLine) {
  CapturedLines lines;
  on_playback_error("underrun");
  on_playback_error("device lost");
  EXPECT_THAT(lines.lines(), ::testing::ElementsAre("[voice] playback stream error: underrun\n",
                                                    "[voice] playback stream error: device lost\n"));
}

}  // namespace
}  // namespace desktop::voice
