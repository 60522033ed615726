#include "client/desktop/src/voice/voice_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "client/desktop/src/voice/playback.h"
#include "client/desktop/src/voice/test_util.h"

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
  void Push(std::int64_t seq, std::uint8_t b = 1) { push_voice_packet(voice, seq, Bytes(b)); }
  JitterState& jitter() { return voice.jitter.value; }

  FakeClock clock;
  VoiceState voice{clock.clock()};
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
  push_voice_packet(voice, 5, {});
  ASSERT_EQ(jitter().packets.count(5), 1u);
  EXPECT_TRUE(jitter().packets.at(5).empty());
}

// At 200 entries the smallest goes first, whatever the new number.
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
    voice.jitter.value = JitterState{};
    jitter().next_seq = 0;
    for (std::int64_t s = 100; s < 300; ++s) Push(s);
    ASSERT_EQ(jitter().packets.size(), 200u);
    Push(c.seq, 9);
    EXPECT_EQ(jitter().packets.size(), c.size_after);
    EXPECT_EQ(jitter().packets.begin()->first, c.smallest_after);
    EXPECT_EQ(jitter().packets.at(c.seq), Bytes(9));
  }
}

TEST_F(PushTest, AFreshValueAcceptsAnyNumberAgain) {
  Push(1000);
  Push(1001);
  {
    std::lock_guard lock(voice.jitter.mu);
    voice.jitter.value = JitterState{};  // what a playback command does
  }
  clock.Advance(5ms);
  Push(7);
  EXPECT_EQ(jitter().next_seq, 7);
  EXPECT_EQ(jitter().first_arrival, clock.Now());
  EXPECT_EQ(Keys(jitter()), (std::vector<std::int64_t>{7}));
}

TEST(PushVoicePacket, FindsTheStateThroughTheApplicationHandle) {
  auto app = std::make_shared<platform::App>(nullptr, nullptr);
  push_voice_packet(app, 1, Bytes(1));  // no VoiceState placed yet: ignored
  auto voice = std::make_shared<VoiceState>();
  ASSERT_TRUE(app->state().Manage(voice));
  push_voice_packet(app, 12, Bytes(3));
  EXPECT_EQ(voice->jitter.value.next_seq, 12);
  EXPECT_EQ(voice->jitter.value.packets.at(12), Bytes(3));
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

// Intake, playout, output and resets meet only under their own locks; run
// under TSan this finds a field touched without its lock.
TEST(VoiceStateThreads, IntakePlayoutAndResetsRunSideBySide) {
  auto voice = std::make_unique<VoiceState>();
  voice->decoder.value = Decoder::Create().value();
  voice->playback_resampler.value = build_resampler(44100.0 / 48000.0, 480).value();
  testing::PacketMaker maker;
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 50; ++i) packets.push_back(maker.Next());

  std::atomic<bool> done{false};
  std::thread intake([&] {
    for (std::int64_t seq = 0; seq < 3000; ++seq) {
      push_voice_packet(*voice, seq % 700, packets[static_cast<std::size_t>(seq) % packets.size()]);
    }
    done = true;
  });
  std::thread speaker([&] {
    std::vector<float> buffer(441 * 2);
    while (!done) on_playback_data(*voice, 2, buffer);
  });
  std::thread commands([&] {
    while (!done) {
      {
        std::lock_guard lock(voice->jitter.mu);
        voice->jitter.value = JitterState{};
      }
      std::lock_guard lock(voice->decoder.mu);
      voice->decoder.value = Decoder::Create().value();
      std::this_thread::yield();
    }
  });
  intake.join();
  speaker.join();
  commands.join();
  std::lock_guard lock(voice->jitter.mu);
  EXPECT_LE(voice->jitter.value.packets.size(), kMaxQueuedPackets);
}

}  // namespace
}  // namespace desktop::voice
