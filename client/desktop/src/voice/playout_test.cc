#include "client/desktop/src/voice/playout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <vector>

#include "client/desktop/src/voice/playback.h"
#include "client/desktop/src/voice/testing/test_util.h"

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
  PlayoutTest() { Fresh(); }

  // A new VoiceState with one talker, whose state the cases below set.
  void Fresh() {
    voice = testing::MakeVoiceWithDecoder(clock);
    talker = testing::AddTalker(*voice, kSession);
  }

  // Queues `count` loud 10 ms packets from `first` on.
  void QueueLoud(std::int64_t first, int count) {
    for (int i = 0; i < count; ++i) Queue(first + i, loud.Next());
  }
  void Queue(std::int64_t seq, const std::vector<std::uint8_t>& packet) {
    push_voice_packet(*voice, kSession, seq, packet);
  }
  // Puts the buffer in the playing state at `next` with `seqs` queued.
  void Playing(std::int64_t next, const std::vector<std::int64_t>& seqs) {
    jitter().next_seq = next;
    jitter().started = true;
    for (std::int64_t s : seqs) jitter().packets[s] = loud.Next();
  }
  void Refill(std::size_t target) { refill_playback_ring(*voice, *talker, target); }
  JitterState& jitter() { return talker->jitter.value; }
  std::deque<std::int16_t>& ring() { return talker->ring.value; }
  void UseConverterTo(double rate) { talker->converter.value = build_resampler(rate / 48000.0, 480).value(); }

  static constexpr std::int64_t kSession = 7;
  FakeClock clock;
  PacketMaker loud;
  std::unique_ptr<VoiceState> voice;
  TalkerHandle talker;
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
    Fresh();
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

// A speaker that asks for nothing for 2.5 s (a stream that starts late)
// while a talker talks on: the buffer has overflowed, and the speaker's
// first callbacks play the oldest packets it kept, one every 10 ms as they
// come, rather than waiting 60 ms for each packet that was thrown away and
// never catching up.
TEST_F(PlayoutTest, AfterAnOverflowTheSpeakerPlaysTheTalkerAtOnce) {
  std::int64_t seq = 0;
  for (; seq < 250; ++seq) {
    QueueLoud(seq, 1);
    clock.Advance(10ms);
  }
  EXPECT_EQ(jitter().packets.size(), 200u);
  std::vector<float> out(480);
  int sounding = 0;
  for (int callback = 0; callback < 20; ++callback, ++seq) {
    QueueLoud(seq, 1);
    on_playback_data(*voice, 1, out);
    const double energy = std::inner_product(out.begin(), out.end(), out.begin(), 0.0);
    // the tone (a root mean square of 0.17 once the fresh decoder has
    // ramped up), not the silence that concealment makes after a reset
    sounding += std::sqrt(energy / static_cast<double>(out.size())) > 0.01;
    clock.Advance(10ms);
  }
  EXPECT_EQ(sounding, 20);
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
    Fresh();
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
    Fresh();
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
  talker->decoder.value.reset();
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
    Fresh();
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
  auto level = decode_and_queue(*talker, loud.Next());
  ASSERT_TRUE(level);
  EXPECT_EQ(ring().size(), 48000u);
  EXPECT_EQ(ring().front(), 280);
}

TEST_F(PlayoutTest, EmptyAndMissingPacketsBothConceal) {
  auto empty = decode_packet(*talker, std::span<const std::uint8_t>());
  auto none = decode_packet(*talker, std::nullopt);
  ASSERT_TRUE(empty && none);
  EXPECT_EQ(empty->samples.size(), 480u);
  EXPECT_EQ(none->samples.size(), 480u);
  talker->decoder.value.reset();
  EXPECT_FALSE(decode_packet(*talker, std::nullopt));
  EXPECT_FALSE(decode_and_queue(*talker, loud.Next()));
}

// Two talkers through the speaker callback (10 ms mono, so every ring is
// refilled to 1920 samples and gives up 480 per callback): each plays by its
// own buffer's rules, whatever the other's numbers, gaps and pauses.
TEST(TwoTalkersPlayout, EachFollowsItsOwnNumbers) {
  enum Kind { kPush, kWait, kPlay, kExpect };
  struct Step {
    Kind kind;
    std::int64_t session = 0;  // kPush, kExpect
    std::int64_t value = 0;    // kPush: the sequence number; kWait: ms; kExpect: next_seq
    std::size_t ring = 0;      // kExpect
  };
  const auto push = [](std::int64_t session, std::int64_t seq) { return Step{kPush, session, seq}; };
  const auto wait = [](std::int64_t ms) { return Step{kWait, 0, ms}; };
  const Step play{kPlay};
  const auto expect = [](std::int64_t session, std::int64_t next, std::size_t ring) {
    return Step{kExpect, session, next, ring};
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"interleaved, far apart",
       {push(1, 100), push(2, 7), push(1, 101), push(2, 8), push(1, 102), push(2, 9), play, expect(1, 103, 960),
        expect(2, 10, 960)}},
      {"the same numbers from both",
       {push(1, 5), push(2, 5), push(1, 6), push(2, 6), push(1, 7), push(2, 7), play, expect(1, 8, 960),
        expect(2, 8, 960)}},
      {"a gap in one while the other plays",
       {push(1, 10), push(1, 12), push(1, 13), push(2, 50), push(2, 51), push(2, 52), play,
        expect(1, 11, 0),  // waits for 11
        expect(2, 53, 960), wait(60), push(2, 53), push(2, 54), push(2, 55), play,
        expect(1, 14, 960),  // 11 concealed, 12 and 13 played
        expect(2, 55, 1440)}},
      {"200 ms of silence, then lower numbers: a fresh start",
       {push(1, 500), push(1, 501), push(1, 502), play, expect(1, 503, 960), wait(200), push(1, 10), push(1, 11),
        push(1, 12), play, expect(1, 12, 1440)}},
      {"199 ms of silence, then lower numbers: late",
       {push(1, 500), push(1, 501), push(1, 502), play, wait(199), push(1, 10), push(1, 11), push(1, 12), play,
        expect(1, 503, 480)}},
      {"a pause of 1 s and numbers 100 on: a fresh start",
       {push(1, 0), push(1, 1), push(1, 2), play, wait(1000), push(1, 102), push(1, 103), push(1, 104), play,
        expect(1, 104, 1440)}},
      {"one restarts, the other plays on",
       {push(1, 0), push(2, 0), push(1, 1), push(2, 1), push(1, 2), push(2, 2), play, wait(100), push(2, 3),
        push(2, 4), play, wait(100), push(1, 900), push(2, 5), push(1, 901), push(2, 6), push(1, 902), play,
        expect(1, 903, 1440), expect(2, 6, 1440)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto voice = testing::MakeVoiceWithDecoder(clock);
    PacketMaker makers[2] = {PacketMaker(440.0), PacketMaker(660.0)};
    std::vector<float> buffer(480);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case kPush:
          push_voice_packet(*voice, step.session, step.value, makers[step.session - 1].Next());
          break;
        case kWait:
          clock.Advance(std::chrono::milliseconds(step.value));
          break;
        case kPlay:
          on_playback_data(*voice, 1, buffer);
          break;
        case kExpect: {
          SCOPED_TRACE(step.session);
          TalkerHandle talker = find_talker(*voice, step.session);
          ASSERT_TRUE(talker);
          EXPECT_EQ(talker->jitter.value.next_seq, step.value);
          EXPECT_EQ(talker->ring.value.size(), step.ring);
          break;
        }
      }
    }
  }
}

// What a decoder of its own makes of `packets`, in order.
std::vector<std::int16_t> Reference(Decoder& decoder, const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<std::int16_t> out;
  for (const auto& p : packets) {
    std::vector<std::int16_t> pcm(480);
    const int n = opus_decode(decoder.get(), p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 480, 0);
    if (n > 0) out.insert(out.end(), pcm.begin(), pcm.begin() + n);
  }
  return out;
}

// One talker's garbage (random bytes, some of which decode, and packets too
// long to decode) reaches only its own decoder: the other's samples are
// exactly what a decoder of its own makes of its packets.
TEST(TwoTalkersPlayout, GarbageFromOneLeavesTheOthersDecoderAlone) {
  FakeClock clock;
  auto voice = testing::MakeVoiceWithDecoder(clock);
  PacketMaker tone(440.0), other(660.0);
  std::vector<std::vector<std::uint8_t>> packets;
  std::uint32_t noise = 12345;
  for (std::int64_t seq = 0; seq < 40; ++seq) {
    packets.push_back(tone.Next());
    push_voice_packet(*voice, 1, seq, packets.back());
    std::vector<std::uint8_t> garbage(1 + seq % 60);
    for (auto& b : garbage) b = static_cast<std::uint8_t>((noise = noise * 1103515245u + 12345u) >> 24);
    push_voice_packet(*voice, 2, seq, seq % 3 == 0 ? other.Next(8000.0, 960) : garbage);
    clock.Advance(10ms);
    for (std::int64_t session : {2, 1}) refill_playback_ring(*voice, *find_talker(*voice, session), kFill);
  }
  Decoder own = Decoder::Create().value();
  const std::vector<std::int16_t> expected = Reference(own, packets);
  const std::deque<std::int16_t>& ring = find_talker(*voice, 1)->ring.value;
  ASSERT_EQ(ring.size(), 40u * 480u);
  EXPECT_TRUE(std::equal(ring.begin(), ring.end(), expected.begin()));
}

// After 200 ms without a packet the talker's decoder starts afresh: the new
// stream decodes exactly as on a new decoder, not on the old one's state.
TEST(TwoTalkersPlayout, ARestartResetsTheTalkersDecoder) {
  FakeClock clock;
  auto voice = testing::MakeVoiceWithDecoder(clock);
  PacketMaker first(440.0), second(660.0);
  std::vector<std::vector<std::uint8_t>> before, after;
  for (int i = 0; i < 10; ++i) before.push_back(first.Next());
  for (int i = 0; i < 5; ++i) after.push_back(second.Next());
  for (std::int64_t seq = 0; seq < 10; ++seq) push_voice_packet(*voice, 1, 500 + seq, before[seq]);
  TalkerHandle talker = find_talker(*voice, 1);
  refill_playback_ring(*voice, *talker, kFill);
  ASSERT_EQ(talker->ring.value.size(), 4800u);
  clock.Advance(200ms);
  for (std::int64_t seq = 0; seq < 5; ++seq) push_voice_packet(*voice, 1, seq, after[seq]);
  refill_playback_ring(*voice, *talker, kFill);
  ASSERT_EQ(talker->ring.value.size(), 4800u + 2400u);

  Decoder fresh = Decoder::Create().value(), carried_on = Decoder::Create().value();
  const std::vector<std::int16_t> expected = Reference(fresh, after);
  Reference(carried_on, before);
  ASSERT_NE(Reference(carried_on, after), expected) << "the state the reset must forget shows";
  EXPECT_TRUE(std::equal(talker->ring.value.begin() + 4800, talker->ring.value.end(), expected.begin()));
}

// The end of a burst, step by step on one talker (Refill to a target the
// ring never reaches, so everything playable is played at once).
TEST_F(PlayoutTest, APacketMarkedLastEndsTheStreamOnceItIsPlayed) {
  enum Kind { kPush, kLast, kWait, kPlay, kExpect };
  struct Step {
    Kind kind;
    std::int64_t value = 0;                  // kPush, kLast: the number; kWait: ms
    std::optional<std::int64_t> next = {};   // kExpect: next_seq
    std::size_t ring = 0;                    // kExpect: samples in the ring
    bool started = false;                    // kExpect
    std::optional<std::int64_t> below = {};  // kExpect: ended_below
  };
  const auto push = [](std::int64_t seq) { return Step{kPush, seq}; };
  const auto last = [](std::int64_t seq) { return Step{kLast, seq}; };
  const auto wait = [](std::int64_t ms) { return Step{kWait, ms}; };
  const Step play{kPlay};
  const auto expect = [](std::optional<std::int64_t> next, std::size_t ring, bool started,
                         std::optional<std::int64_t> below) { return Step{kExpect, 0, next, ring, started, below}; };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a burst played to its end, nothing after it",
       {push(10), push(11), push(12), last(13), play, expect(std::nullopt, 1920, false, 14), wait(1000), play,
        expect(std::nullopt, 1920, false, 14)}},
      {"the same burst unmarked stays open, waiting",
       {push(10), push(11), push(12), push(13), play, expect(14, 1920, true, std::nullopt), wait(1000), play,
        expect(14, 1920, true, std::nullopt)}},
      {"a lone marked packet plays at once, no 60 ms start wait",
       {last(10), play, expect(std::nullopt, 480, false, 11)}},
      {"a number missing before the end is waited for and concealed, then the end played",
       {push(10), last(12), play, expect(11, 480, true, std::nullopt), wait(60), play,
        expect(std::nullopt, 1440, false, 13)}},
      {"late packets of the ended burst start nothing",
       {push(10), last(11), play, push(10), push(11), push(5), wait(100), play, expect(std::nullopt, 960, false, 12)}},
      {"a next burst within 200 ms, numbers going on with a gap: a new stream, no concealment",
       {push(10), last(11), play, wait(50), push(20), play, expect(20, 960, false, 12), wait(59), play,
        expect(20, 960, false, 12), wait(1), play, expect(21, 1440, true, 12)}},
      {"the same next burst after an unmarked end: the numbers never sent are concealed",
       {push(10), push(11), wait(60), play, expect(12, 960, true, std::nullopt), wait(50), push(20), play, wait(60),
        play, expect(13, 1440, true, std::nullopt)}},
      {"a next burst queued before the end was played stays queued and starts anew",
       {push(10), last(11), push(12), push(13), push(14), play, expect(15, 2400, true, 12)}},
      {"a next burst of 1 queued behind the end waits its 60 ms",
       {push(10), last(11), push(30), play, expect(30, 960, false, 12), wait(60), play, expect(31, 1440, true, 12)}},
      {"two ends queued: the first ends its stream (the later mark is not kept)",
       {last(10), last(12), push(11), play, expect(11, 480, false, 11), wait(60), play, expect(13, 1440, true, 11)}},
      {"200 ms after an end, lower numbers start afresh",
       {push(500), last(501), play, wait(200), push(3), push(4), push(5), play, expect(6, 2400, true, std::nullopt)}},
      {"199 ms after an end, lower numbers are late",
       {push(500), last(501), play, wait(199), push(3), push(4), push(5), play, expect(std::nullopt, 960, false, 502)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      switch (step.kind) {
        case kPush: Queue(step.value, loud.Next()); break;
        case kLast: push_last_voice_packet(*voice, kSession, step.value, loud.Next()); break;
        case kWait: clock.Advance(std::chrono::milliseconds(step.value)); break;
        case kPlay: Refill(kFill); break;
        case kExpect:
          EXPECT_EQ(jitter().next_seq, step.next);
          EXPECT_EQ(ring().size(), step.ring);
          EXPECT_EQ(jitter().started, step.started);
          EXPECT_EQ(jitter().ended_below, step.below);
          break;
      }
    }
  }
}

// The last packet skipped by a quiet passage's drop, or evicted from a full
// buffer, still ends its stream once the playout is past its number; what
// follows it plays as a new stream.
TEST_F(PlayoutTest, AnEndThatIsNeverPlayedStillEndsTheStream) {
  const struct {
    const char* name;
    bool evicted;
  } cases[] = {{"skipped in a quiet passage", false}, {"evicted", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    PacketMaker silence;
    if (c.evicted) {
      push_last_voice_packet(*voice, kSession, 100, loud.Next());
      for (std::int64_t s = 101; s <= 300; ++s) Queue(s, loud.Next());  // the 201st evicts 100
      ASSERT_EQ(jitter().end_seq, 100);
      ASSERT_FALSE(jitter().packets.contains(100));
    } else {
      jitter().next_seq = 100;
      jitter().started = true;
      jitter().level_peak = 1000.0f;  // silence is quiet
      for (std::int64_t s = 100; s <= 107; ++s) jitter().packets[s] = silence.Next(0.0);
      jitter().end_seq = 101;  // depth 7 after 100: 101 is dropped
    }
    Refill(kFill);
    EXPECT_FALSE(jitter().end_seq);
    EXPECT_EQ(jitter().ended_below, c.evicted ? 101 : 102);
    EXPECT_TRUE(jitter().packets.empty());
    if (!c.evicted) {
      EXPECT_EQ(ring().size(), 7u * 480u);  // no frame for 101
    }
  }
}

// The speaker's view at a steady 10 ms pace (one packet and one callback's
// refill and 480 samples taken every 10 ms, as on_playback_data does for one
// talker): marked, the stream ends in the callback that plays the last
// packet, exactly its packets' samples were made, and the next burst, 190 ms
// later, decodes as on a fresh decoder; unmarked, the same stream is still
// open 190 ms after its last packet.
TEST(BurstEnd, TheStreamEndsWithTheLastPacketWhereUnmarkedItStaysOpen) {
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked" : "unmarked");
    FakeClock clock;
    auto voice = testing::MakeVoiceWithDecoder(clock);
    PacketMaker maker(440.0), next_maker(660.0);
    constexpr std::int64_t kFirst = 100, kBurst = 30;
    TalkerHandle talker;
    std::size_t produced = 0;
    const auto callback = [&] {
      std::deque<std::int16_t>& ring = talker->ring.value;
      const std::size_t before = ring.size();
      refill_playback_ring(*voice, *talker, 480 + kRingMargin);
      produced += ring.size() - before;
      ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(480, ring.size())));
      clock.Advance(10ms);
    };
    for (std::int64_t i = 0; i < kBurst; ++i) {
      if (marked && i == kBurst - 1) {
        push_last_voice_packet(*voice, 1, kFirst + i, maker.Next());
      } else {
        push_voice_packet(*voice, 1, kFirst + i, maker.Next());
      }
      talker = find_talker(*voice, 1);
      ASSERT_TRUE(talker);
      callback();
    }
    EXPECT_EQ(produced, kBurst * 480u);
    EXPECT_EQ(talker->jitter.value.started, !marked);
    for (int n = 0; n < 19; ++n) callback();
    EXPECT_EQ(produced, kBurst * 480u) << "nothing made after the last packet";
    EXPECT_EQ(talker->jitter.value.started, !marked) << "190 ms after the last packet";
    if (!marked) continue;

    std::vector<std::vector<std::uint8_t>> after;
    for (int i = 0; i < 5; ++i) after.push_back(next_maker.Next());
    talker->ring.value.clear();
    for (std::int64_t i = 0; i < 5; ++i) push_voice_packet(*voice, 1, kFirst + kBurst + i, after[i]);
    refill_playback_ring(*voice, *talker, kFill);
    Decoder fresh = Decoder::Create().value();
    const std::vector<std::int16_t> expected = Reference(fresh, after);
    ASSERT_EQ(talker->ring.value.size(), expected.size());
    EXPECT_TRUE(std::equal(talker->ring.value.begin(), talker->ring.value.end(), expected.begin()));
  }
}

}  // namespace
}  // namespace desktop::voice
