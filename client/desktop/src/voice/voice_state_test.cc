#include "client/desktop/src/voice/voice_state.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "client/desktop/src/voice/playback.h"
#include "client/desktop/src/voice/testing/test_util.h"

namespace desktop::voice {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

std::vector<std::uint8_t> Bytes(std::uint8_t b) { return {b, b}; }

std::vector<std::int64_t> Keys(const JitterState& jitter) {
  std::vector<std::int64_t> keys;
  for (const auto& [seq, bytes] : jitter.packets) keys.push_back(seq);
  return keys;
}

class PushTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kSession = 3;
  void Push(std::int64_t seq, std::uint8_t b = 1) { push_voice_packet(voice, kSession, seq, Bytes(b)); }
  JitterState& jitter() { return talker->jitter.value; }

  FakeClock clock;
  VoiceState voice{clock.clock()};
  TalkerHandle talker = testing::AddTalker(voice, kSession);
};

TEST_F(PushTest, TheFirstPacketSetsNextSeqAndItsArrivalOnly) {
  Instant arrival = clock.Now();
  Push(1000);
  clock.Advance(30ms);
  Push(1001);
  EXPECT_EQ(jitter().next_seq, 1000);
  EXPECT_EQ(jitter().first_arrival, arrival);
  EXPECT_EQ(Keys(jitter()), (std::vector<std::int64_t>{1000, 1001}));
  EXPECT_FALSE(jitter().started);
  EXPECT_FALSE(jitter().gap_since);
}

TEST_F(PushTest, EqualToNextSeqIsStoredBelowItIsDropped) {
  Push(50);
  Push(50, 2);  // same number: replaces
  Push(49);
  Push(-7);
  EXPECT_EQ(Keys(jitter()), (std::vector<std::int64_t>{50}));
  EXPECT_EQ(jitter().packets.at(50), Bytes(2));
}

TEST_F(PushTest, NegativeNumbersOrderBelowZero) {
  Push(-5);
  Push(3);
  Push(-1);
  Push(0);
  EXPECT_EQ(Keys(jitter()), (std::vector<std::int64_t>{-5, -1, 0, 3}));
}

TEST_F(PushTest, EmptyPacketsAreStoredAsEmpty) {
  push_voice_packet(voice, kSession, 5, {});
  ASSERT_EQ(jitter().packets.count(5), 1u);
  EXPECT_TRUE(jitter().packets.at(5).empty());
}

// At 200 entries the smallest goes first, whatever the new number, and the
// playout is not left waiting for it or for anything below it.
TEST_F(PushTest, EvictionAt200HappensBeforeTheStore) {
  const struct {
    const char* name;
    std::int64_t seq;
    std::size_t size_after;
    std::int64_t smallest_after;
  } cases[] = {
      {"higher", 500, 200, 101},
      {"already queued", 150, 199, 101},
      {"below every queued", 40, 200, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jitter() = JitterState{};
    jitter().next_seq = 0;
    jitter().gap_since = clock.Now();  // the playout waits for 0
    for (std::int64_t s = 100; s < 300; ++s) Push(s);
    ASSERT_EQ(jitter().packets.size(), 200u);
    Push(c.seq, 9);
    EXPECT_EQ(jitter().packets.size(), c.size_after);
    EXPECT_EQ(jitter().packets.begin()->first, c.smallest_after);
    EXPECT_EQ(jitter().packets.at(c.seq), Bytes(9));
    EXPECT_EQ(jitter().next_seq, c.smallest_after);  // the oldest packet left plays next
    EXPECT_FALSE(jitter().gap_since);
  }
}

TEST_F(PushTest, AFreshValueAcceptsAnyNumberAgain) {
  Push(1000);
  Push(1001);
  set_playback_rate(voice, std::nullopt);  // what a playback command does
  clock.Advance(5ms);
  Push(7);
  EXPECT_EQ(jitter().next_seq, 7);
  EXPECT_EQ(jitter().first_arrival, clock.Now());
  EXPECT_EQ(Keys(jitter()), (std::vector<std::int64_t>{7}));
}

TEST(PushVoicePacket, FindsTheStateThroughTheApplicationHandle) {
  auto app = std::make_shared<platform::App>(nullptr, nullptr);
  push_voice_packet(app, 5, 1, Bytes(1));  // no VoiceState placed yet: ignored
  auto voice = std::make_shared<VoiceState>();
  ASSERT_TRUE(app->state().Manage(voice));
  push_voice_packet(app, 5, 12, Bytes(3));
  TalkerHandle talker = find_talker(*voice, 5);
  ASSERT_TRUE(talker);
  EXPECT_EQ(talker->jitter.value.next_seq, 12);
  EXPECT_EQ(talker->jitter.value.packets.at(12), Bytes(3));
}

// Talkers: each session its own buffer, a restart after 200 ms without a
// packet, forgetting after 5 s, and at most 32 of them.
class TalkersTest : public ::testing::Test {
 protected:
  void Push(std::int64_t session, std::int64_t seq) { push_voice_packet(voice, session, seq, Bytes(1)); }
  std::vector<std::int64_t> KeysOf(std::int64_t session) {
    TalkerHandle t = find_talker(voice, session);
    return t ? Keys(t->jitter.value) : std::vector<std::int64_t>{-1};
  }
  std::size_t Count() {
    std::array<TalkerHandle, kMaxTalkers> all;
    return snapshot_talkers(voice, all);
  }

  FakeClock clock;
  VoiceState voice{clock.clock()};
};

TEST_F(TalkersTest, EachSessionHasABufferOfItsOwn) {
  for (std::int64_t seq : {100, 101, 102}) {
    Push(1, seq);
    Push(2, seq - 95);  // numbers far below the first talker's
    Push(0, seq);       // the session of an event without one
  }
  Push(2, 5);  // the same number from another talker replaces nothing of the first
  EXPECT_EQ(KeysOf(1), (std::vector<std::int64_t>{100, 101, 102}));
  EXPECT_EQ(KeysOf(2), (std::vector<std::int64_t>{5, 6, 7}));
  EXPECT_EQ(KeysOf(0), (std::vector<std::int64_t>{100, 101, 102}));
  EXPECT_EQ(find_talker(voice, 2)->jitter.value.next_seq, 5);
  EXPECT_EQ(Count(), 3u);
}

// Silence before the next packet: from 200 ms on the talker starts afresh,
// whatever the number; below that a lower number is late.
TEST_F(TalkersTest, ATalkerSilentFor200msStartsAfresh) {
  const struct {
    const char* name;
    std::chrono::milliseconds silence;
    std::int64_t next;
    std::vector<std::int64_t> keys_after;
  } cases[] = {
      {"199 ms, lower number: late", 199ms, 10, {500, 501}},
      {"199 ms, a jump: queued behind", 199ms, 600, {500, 501, 600}},
      {"200 ms, lower number (a reconnect)", 200ms, 10, {10}},
      {"200 ms, a jump", 200ms, 600, {600}},
      {"1 s, the next number", 1s, 502, {502}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t session = 40 + (&c - cases);
    Push(session, 500);
    Push(session, 501);
    TalkerHandle talker = find_talker(voice, session);
    talker->jitter.value.started = true;
    talker->jitter.value.reset_decoder = false;  // as after the first decode
    clock.Advance(c.silence);
    Push(session, c.next);
    EXPECT_EQ(Keys(talker->jitter.value), c.keys_after);
    const bool fresh = c.silence >= 200ms;
    EXPECT_EQ(talker->jitter.value.next_seq, fresh ? c.next : 500);
    EXPECT_EQ(talker->jitter.value.started, !fresh);
    EXPECT_EQ(talker->jitter.value.reset_decoder, fresh);
    if (fresh) {
      EXPECT_EQ(talker->jitter.value.first_arrival, clock.Now());
    }
    EXPECT_EQ(find_talker(voice, session), talker) << "the same talker, not a new one";
  }
}

TEST_F(TalkersTest, ATalkerSilentFor5sIsForgottenAtTheNextPacketOfAnyone) {
  Push(1, 100);
  clock.Advance(3s);
  Push(2, 7);
  clock.Advance(2s - 1ms);
  Push(2, 8);
  EXPECT_TRUE(find_talker(voice, 1)) << "4.999 s silent";
  clock.Advance(1ms);
  EXPECT_TRUE(find_talker(voice, 1)) << "nothing happens without a packet";
  Push(2, 9);
  EXPECT_FALSE(find_talker(voice, 1));
  EXPECT_TRUE(find_talker(voice, 2));
  Push(1, 3);  // back again: a new talker, fresh
  EXPECT_EQ(KeysOf(1), (std::vector<std::int64_t>{3}));
}

// A talker forgotten while a callback (or a command) still holds it is freed
// at a later packet, once nobody else does, never by the holder.
TEST_F(TalkersTest, AForgottenTalkerStillHeldIsFreedLaterByTheIntake) {
  Push(1, 100);
  TalkerHandle held = find_talker(voice, 1);
  std::weak_ptr<Talker> watch = held;
  clock.Advance(5s);
  Push(2, 1);
  EXPECT_FALSE(find_talker(voice, 1));
  EXPECT_EQ(voice.talkers.value.retired.size(), 1u);
  held.reset();
  EXPECT_FALSE(watch.expired()) << "the retired list keeps it, so the holder did not free it";
  Push(2, 2);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(voice.talkers.value.retired.empty());
}

// A flood of 200 sessions: 32 are played, the others' packets dropped until
// one of the 32 is forgotten.
TEST_F(TalkersTest, AtMost32TalkersAreKept) {
  for (std::int64_t session = 1; session <= 200; ++session) Push(session, 1);
  EXPECT_EQ(Count(), kMaxTalkers);
  EXPECT_TRUE(find_talker(voice, 32));
  EXPECT_FALSE(find_talker(voice, 33));
  clock.Advance(4s);
  for (std::int64_t session = 2; session <= 32; ++session) Push(session, 2);  // all but session 1
  Push(33, 1);
  EXPECT_FALSE(find_talker(voice, 33)) << "still full";
  clock.Advance(1s);
  Push(33, 1);
  EXPECT_FALSE(find_talker(voice, 1));
  EXPECT_EQ(KeysOf(33), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(Count(), kMaxTalkers);
}

// Talkers get a codec while playback is set up, and every talker is reset
// by the playback commands; the rings keep their samples.
TEST_F(TalkersTest, ThePlaybackRateGivesEveryTalkerItsCodec) {
  Push(1, 100);
  TalkerHandle early = find_talker(voice, 1);
  EXPECT_FALSE(early->decoder.value);
  set_playback_rate(voice, 44100);
  Push(2, 7);
  TalkerHandle late = find_talker(voice, 2);
  for (const TalkerHandle& t : {early, late}) {
    EXPECT_TRUE(t->decoder.value);
    ASSERT_TRUE(t->converter.value);
    EXPECT_EQ(t->converter.value->InputFramesNext(), 480u);
  }
  EXPECT_TRUE(Keys(early->jitter.value).empty()) << "reset by the start";
  set_playback_rate(voice, 48000);
  EXPECT_FALSE(early->converter.value);
  early->ring.value.assign(300, 1);
  Push(1, 5);
  set_playback_rate(voice, std::nullopt);
  for (const TalkerHandle& t : {early, late}) {
    EXPECT_FALSE(t->decoder.value);
    EXPECT_FALSE(t->converter.value);
    EXPECT_FALSE(t->jitter.value.next_seq);
  }
  EXPECT_EQ(early->ring.value.size(), 300u);
}

TEST(AudioThreadHandle, DroppingTheHandleStopsAndJoinsTheThread) {
  std::atomic<bool> ended{false};
  {
    auto [stop_tx, stop_rx] = StopQueue::Make();
    AudioThreadHandle handle(std::move(stop_tx), std::thread([rx = std::move(stop_rx), &ended]() mutable {
                               rx.Recv();  // ends on a message or when no sender is left
                               ended = true;
                             }));
    AudioThreadHandle moved = std::move(handle);
  }
  EXPECT_TRUE(ended);
}

// Intake from two readers, playout, mixing and the commands' resets meet
// only under their own locks; run under TSan this finds a field touched
// without its lock. One reader's many sessions overrun the table and its
// clock jumps make talkers restart and be forgotten meanwhile.
TEST(VoiceStateThreads, IntakePlayoutMixingAndResetsRunSideBySide) {
  FakeClock clock;
  auto voice = std::make_unique<VoiceState>(clock.clock());
  set_playback_rate(*voice, 44100);
  testing::PacketMaker maker;
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 50; ++i) packets.push_back(maker.Next());
  auto packet = [&](std::int64_t seq) { return packets[static_cast<std::size_t>(seq) % packets.size()]; };

  std::atomic<int> readers{2};
  std::thread steady([&] {
    for (std::int64_t seq = 0; seq < 3000; ++seq) {
      push_voice_packet(*voice, seq % 3, seq % 700, packet(seq));
      clock.Advance(1ms);
    }
    --readers;
  });
  std::thread crowd([&] {
    for (std::int64_t seq = 0; seq < 2000; ++seq) {
      push_voice_packet(*voice, 100 + seq % 45, seq, packet(seq));
      if (seq % 500 == 499) clock.Advance(6s);
    }
    --readers;
  });
  std::thread speaker([&] {
    std::vector<float> buffer(441 * 2);
    while (readers > 0) on_playback_data(*voice, 2, buffer);
  });
  std::thread commands([&] {
    const std::optional<std::uint32_t> rates[] = {48000, std::nullopt, 44100};
    for (int i = 0; readers > 0; ++i) {
      set_playback_rate(*voice, rates[i % 3]);
      std::this_thread::yield();
    }
  });
  steady.join();
  crowd.join();
  speaker.join();
  commands.join();

  std::array<TalkerHandle, kMaxTalkers> talkers;
  const std::size_t count = snapshot_talkers(*voice, talkers);
  EXPECT_GT(count, 0u);
  for (std::size_t t = 0; t < count; ++t) {
    EXPECT_LE(talkers[t]->jitter.value.packets.size(), kMaxQueuedPackets);
    EXPECT_LE(talkers[t]->ring.value.size(), kRingCapacity);
  }
}

}  // namespace
}  // namespace desktop::voice
