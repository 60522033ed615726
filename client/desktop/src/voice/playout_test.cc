#include "client/desktop/src/voice/playout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numeric>
#include <vector>

#include "client/desktop/src/voice/test_util.h"

namespace desktop::voice {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLines;
using testing::FakeClock;
using testing::PacketMaker;

constexpr std::size_t kFill = 1'000'000;  // a target the ring never reaches

// The root mean square of `samples`, as the playout computes a level.
float Rms(std::deque<std::int16_t>::const_iterator begin, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i, ++begin) sum += static_cast<double>(*begin) * *begin;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
}

class PlayoutTest : public ::testing::Test {
 protected:
  PlayoutTest() : voice(testing::MakeVoiceWithDecoder(clock)) {}

  // Queues `count` loud 10 ms packets from `first` on.
  void QueueLoud(std::int64_t first, int count) {
    for (int i = 0; i < count; ++i) Queue(first + i, loud.Next());
  }
  void Queue(std::int64_t seq, const std::vector<std::uint8_t>& packet) { push_voice_packet(*voice, seq, packet); }
  // Puts the buffer in the playing state at `next` with `seqs` queued.
  void Playing(std::int64_t next, const std::vector<std::int64_t>& seqs) {
    jitter().next_seq = next;
    jitter().started = true;
    for (std::int64_t s : seqs) jitter().packets[s] = loud.Next();
  }
  void Refill(std::size_t target) { refill_playback_ring(*voice, target); }
  JitterState& jitter() { return voice->jitter.value; }
  std::deque<std::int16_t>& ring() { return voice->playback_ring->value; }
  void UseConverterTo(double rate) { voice->playback_resampler.value = build_resampler(rate / 48000.0, 480).value(); }

  FakeClock clock;
  PacketMaker loud;
  std::unique_ptr<VoiceState> voice;
};

TEST_F(PlayoutTest, StartsAtThreePacketsOrSixtyMillisecondsAfterTheFirst) {
  const struct {
    const char* name;
    int queued;
    std::chrono::milliseconds waited;
    bool plays;
  } cases[] = {
      {"1 packet at once", 1, 0ms, false},   {"2 packets at once", 2, 0ms, false},
      {"3 packets at once", 3, 0ms, true},   {"1 packet after 59 ms", 1, 59ms, false},
      {"1 packet after 60 ms", 1, 60ms, true}, {"2 packets after 60 ms", 2, 60ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voice = testing::MakeVoiceWithDecoder(clock);
    QueueLoud(1000, c.queued);
    clock.Advance(c.waited);
    Refill(1);
    EXPECT_EQ(jitter().started, c.plays);
    EXPECT_EQ(ring().size(), c.plays ? 480u : 0u);
    EXPECT_EQ(jitter().next_seq, c.plays ? 1001 : 1000);
  }
}

TEST_F(PlayoutTest, ALonePacketIsPlayedThenThePlayoutWaitsWithoutConcealing) {
  QueueLoud(1000, 1);
  clock.Advance(60ms);
  Refill(kFill);
  EXPECT_EQ(ring().size(), 480u);
  clock.Advance(10s);
  Refill(kFill);
  EXPECT_EQ(ring().size(), 480u);
  EXPECT_EQ(jitter().next_seq, 1001);
  EXPECT_FALSE(jitter().gap_since);
}

TEST_F(PlayoutTest, AFullRingLeavesTheJitterBufferAlone) {
  ring().assign(1920, 5);
  QueueLoud(1000, 3);
  Refill(1920);
  EXPECT_FALSE(jitter().started);
  EXPECT_EQ(jitter().packets.size(), 3u);
  EXPECT_EQ(ring().size(), 1920u);
}

TEST_F(PlayoutTest, AMissingNumberIsWaitedFor60msThenConcealedAndTheNextPlayed) {
  Playing(10, {11});
  Refill(kFill);
  EXPECT_EQ(jitter().gap_since, clock.Now());
  EXPECT_EQ(ring().size(), 0u);
  clock.Advance(59ms);
  Refill(kFill);
  EXPECT_EQ(ring().size(), 0u);
  clock.Advance(1ms);
  Refill(kFill);
  EXPECT_EQ(ring().size(), 960u);  // concealment for 10, then 11
  EXPECT_EQ(jitter().next_seq, 12);
  EXPECT_FALSE(jitter().gap_since);
}

// Each missing number gets its own 60 ms; one call conceals at most one.
TEST_F(PlayoutTest, ARunOfMissingNumbersTakes60msEach) {
  Playing(10, {13});
  Refill(kFill);
  const std::pair<std::size_t, std::int64_t> after_each_wait[] = {{480, 11}, {960, 12}, {1920, 14}};
  for (auto [ring_size, next] : after_each_wait) {
    clock.Advance(60ms);
    Refill(kFill);
    EXPECT_EQ(ring().size(), ring_size);
    EXPECT_EQ(jitter().next_seq, next);
  }
  EXPECT_TRUE(jitter().packets.empty());
}

TEST_F(PlayoutTest, NothingHigherQueuedMeansNoGapAndNoConcealment) {
  Playing(10, {});
  clock.Advance(1s);
  Refill(kFill);
  EXPECT_FALSE(jitter().gap_since);
  EXPECT_EQ(ring().size(), 0u);
}

TEST_F(PlayoutTest, AConcealedGapLeavesDepthAndTrackersAlone) {
  Playing(10, {11, 12});
  jitter().depth = 3.0;
  Refill(kFill);
  clock.Advance(60ms);
  Refill(960);  // conceals 10, plays 11
  EXPECT_EQ(jitter().next_seq, 12);
  EXPECT_EQ(jitter().depth, 3.0 * 0.99);  // one packet taken out, not two
  EXPECT_EQ(jitter().level_peak, Rms(ring().begin() + 480, 480));
}

// Quiet frames adjust the buffer: one packet skipped while depth is above 5,
// one concealment frame added while it is below 1, nothing at exactly 5 or 1.
TEST_F(PlayoutTest, QuietFramesDropOrInsertByDepth) {
  const struct {
    const char* name;
    std::vector<std::int64_t> queued;  // 100 is played first
    double depth_before;
    bool quiet;
    std::int64_t next_after;
    std::size_t ring_after;
    std::size_t left_after;
  } cases[] = {
      {"quiet, depth 7: drops 101", {100, 101, 102, 103, 104, 105, 106, 107}, 0.0, true, 102, 480, 6},
      {"quiet, depth exactly 5", {100, 101, 102, 103, 104, 105}, 0.0, true, 101, 480, 5},
      {"quiet, depth 7 but 101 not queued", {100, 102, 103, 104, 105, 106, 107, 108}, 0.0, true, 101, 480, 7},
      {"loud, depth 7", {100, 101, 102, 103, 104, 105, 106, 107}, 0.0, false, 101, 480, 7},
      {"quiet, decayed depth 9.9", {100, 101}, 10.0, true, 102, 480, 0},
      {"quiet, depth 0: inserts", {100}, 0.0, true, 101, 960, 0},
      {"quiet, depth exactly 1", {100, 101}, 0.0, true, 101, 480, 1},
      {"loud, depth 0", {100}, 0.0, false, 101, 480, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voice = testing::MakeVoiceWithDecoder(clock);
    PacketMaker silence, tone;
    jitter().next_seq = 100;
    jitter().started = true;
    jitter().depth = c.depth_before;
    jitter().level_peak = 1000.0f;  // gate near 10: silence is quiet, the tone is not
    for (std::int64_t s : c.queued) jitter().packets[s] = c.quiet ? silence.Next(0.0) : tone.Next();
    Refill(1);
    EXPECT_EQ(jitter().next_seq, c.next_after);
    EXPECT_EQ(ring().size(), c.ring_after);
    EXPECT_EQ(jitter().packets.size(), c.left_after);
  }
}

TEST_F(PlayoutTest, DepthDecaysByOnePercentPerPlayWhileAboveTheQueue) {
  Playing(100, {100, 101});
  jitter().depth = 10.0;
  double expected = 10.0;
  for (std::int64_t next = 102; next < 106; ++next) {
    Refill(ring().size() + 1);  // one packet per call
    expected *= 0.99;
    EXPECT_EQ(jitter().depth, expected);
    jitter().packets[next] = loud.Next();
  }
}

// The three branches of the trackers, checked against the played frame's
// own level: a new peak, a new floor, or the peak decaying while the floor
// creeps up by a ten-thousandth of the level.
TEST_F(PlayoutTest, LevelTrackersFollowThePlayedFrames) {
  const struct {
    const char* name;
    float peak_before, floor_before;
    bool peak_is_level, floor_is_level;
  } cases[] = {
      {"above the peak", 1000.0f, 0.0f, true, false},
      {"below the floor", 1e6f, 9000.0f, false, true},
      {"in between", 1e6f, 0.0f, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voice = testing::MakeVoiceWithDecoder(clock);
    Playing(100, {100, 101, 102});
    jitter().level_peak = c.peak_before;
    jitter().level_floor = c.floor_before;
    Refill(1);
    ASSERT_EQ(ring().size(), 480u);
    const float level = Rms(ring().begin(), 480);
    ASSERT_GT(level, 1000.0f);
    ASSERT_LT(level, 9000.0f);
    EXPECT_EQ(jitter().level_peak, c.peak_is_level ? level : c.floor_is_level ? c.peak_before : c.peak_before * 0.99f);
    EXPECT_EQ(jitter().level_floor, c.floor_is_level ? level : c.peak_is_level ? c.floor_before : level * 0.0001f);
  }
}

TEST_F(PlayoutTest, WithoutADecoderPacketsAreTakenOutAndNothingIsQueued) {
  voice->decoder.value.reset();
  QueueLoud(100, 5);
  Refill(1);
  EXPECT_TRUE(jitter().packets.empty());
  EXPECT_EQ(jitter().next_seq, 105);
  EXPECT_EQ(ring().size(), 0u);
}

TEST_F(PlayoutTest, PacketLengthsAndDeviceRates) {
  const struct {
    const char* name;
    int frame_samples;      // 0: an empty packet
    double device_rate;     // 48000: no converter
    std::size_t min_added, max_added;
    bool level;
    const char* line;
  } cases[] = {
      {"10 ms at 48 kHz", 480, 48000, 480, 480, true, nullptr},
      {"10 ms at 44.1 kHz", 480, 44100, 438, 441, true, nullptr},
      {"5 ms at 48 kHz", 240, 48000, 240, 240, true, nullptr},
      {"5 ms at 44.1 kHz", 240, 44100, 0, 0, true,
       "[voice] playback resample failed, dropping frame: resampler input buffer: 240 samples given, 480 needed\n"},
      {"20 ms", 960, 48000, 0, 0, false, nullptr},
      {"empty packet", 0, 48000, 480, 480, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voice = testing::MakeVoiceWithDecoder(clock);
    if (c.device_rate != 48000) UseConverterTo(c.device_rate);
    std::vector<std::uint8_t> packet = c.frame_samples ? loud.Next(8000.0, c.frame_samples) : std::vector<std::uint8_t>{};
    Playing(100, {});
    jitter().packets[100] = packet;
    jitter().depth = 3.0;            // neither drop nor insert
    jitter().level_peak = 1000.0f;  // one of the two moves whenever a level comes back
    jitter().level_floor = 1.0f;
    CapturedLines lines;
    Refill(1);
    EXPECT_GE(ring().size(), c.min_added);
    EXPECT_LE(ring().size(), c.max_added);
    EXPECT_EQ(jitter().next_seq, 101);
    EXPECT_EQ(jitter().level_peak != 1000.0f || jitter().level_floor != 1.0f, c.level);
    if (c.line) {
      EXPECT_THAT(lines.lines(), ::testing::ElementsAre(c.line));
    } else {
      EXPECT_TRUE(lines.lines().empty());
    }
  }
}

TEST_F(PlayoutTest, At44kHzTenPacketsGiveAbout441Each) {
  UseConverterTo(44100);
  QueueLoud(100, 10);
  Refill(kFill);
  EXPECT_EQ(jitter().next_seq, 110);
  EXPECT_NEAR(static_cast<double>(ring().size()), 4410.0, 3.0);
}

TEST_F(PlayoutTest, TheRingKeepsIts48000NewestSamples) {
  ring().resize(47800);
  std::iota(ring().begin(), ring().end(), std::int16_t{0});
  auto level = decode_and_queue(*voice, loud.Next());
  ASSERT_TRUE(level);
  EXPECT_EQ(ring().size(), 48000u);
  EXPECT_EQ(ring().front(), 280);
}

TEST_F(PlayoutTest, EmptyAndMissingPacketsBothConceal) {
  auto empty = decode_packet(*voice, std::span<const std::uint8_t>());
  auto none = decode_packet(*voice, std::nullopt);
  ASSERT_TRUE(empty && none);
  EXPECT_EQ(empty->samples.size(), 480u);
  EXPECT_EQ(none->samples.size(), 480u);
  voice->decoder.value.reset();
  EXPECT_FALSE(decode_packet(*voice, std::nullopt));
  EXPECT_FALSE(decode_and_queue(*voice, loud.Next()));
}

}  // namespace
}  // namespace desktop::voice
