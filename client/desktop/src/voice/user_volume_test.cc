// The listener's own volume and mute per user, in the talker table and the
// speaker's mix.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "client/desktop/src/voice/playback.h"
#include "client/desktop/src/voice/testing/test_util.h"
#include "client/desktop/src/voice/voice_state.h"

namespace desktop::voice {
namespace {

using testing::FakeClock;

TEST(UserGainFromDb, MapsTheSliderToAFactor) {
  const struct {
    double db;
    float gain;
  } cases[] = {
      {0.0, 1.0f},        {-6.0, 0.501187f}, {6.0, 1.995262f}, {12.0, kMaxUserGain},
      {-39.0, 0.011220f}, {-40.0, 0.0f},     {-1e9, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_NEAR(user_gain_from_db(c.db), c.gain, 1e-6f);
  }
  EXPECT_EQ(user_gain_from_db(0.0), 1.0f) << "exactly, so that 0 dB is mixed unscaled";
}

// Two talkers' rings mixed with a volume on the second: 0 dB adds the
// samples as they are, a volume scales them, silence removes them, and the
// volume reaches a talker set before it was heard and one made after.
TEST(UserVolumeMix, EachTalkerIsMixedAtItsVolume) {
  const struct {
    const char* name;
    float gain;
    bool before_heard;
    float mixed;  // the first frame: 1000 from the first talker, 3000 from the second
  } cases[] = {
      {"0 dB", 1.0f, false, 4000.0f},
      {"half", 0.5f, false, 2500.0f},
      {"half, set before the talker was heard", 0.5f, true, 2500.0f},
      {"+12 dB, clamped", 100.0f, false, 1000.0f + 3000.0f * kMaxUserGain},
      {"silent", 0.0f, false, 1000.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto voice = testing::MakeVoiceWithDecoder(clock);
    if (c.before_heard) {
      ASSERT_TRUE(set_user_volume(*voice, 2, {c.gain, false}).ok());
    }
    testing::AddTalker(*voice, 1)->ring.value = {1000, 1000};
    TalkerHandle second = testing::AddTalker(*voice, 2);
    second->ring.value = {3000, -3000};
    if (!c.before_heard) {
      ASSERT_TRUE(set_user_volume(*voice, 2, {c.gain, false}).ok());
    }
    std::vector<float> out(2);
    on_playback_data(*voice, 1, out);
    EXPECT_FLOAT_EQ(out[0] * 32767.0f, c.mixed);
  }
}

// Muting forgets the talker at once, with what it had queued, and drops its
// packets at intake so that no decoder is made for them; the other talker
// plays on. After the mute the next packet makes a new talker.
TEST(UserVolumeMute, AMutedSessionIsDroppedAtIntake) {
  FakeClock clock;
  auto voice = testing::MakeVoiceWithDecoder(clock);
  testing::PacketMaker maker;
  for (std::int64_t seq = 0; seq < 3; ++seq) {
    push_voice_packet(*voice, 1, seq, maker.Next());
    push_voice_packet(*voice, 2, seq, maker.Next());
  }
  TalkerHandle muted = find_talker(*voice, 2);
  ASSERT_TRUE(muted);
  muted->ring.value = {5000, 5000};
  ASSERT_TRUE(set_user_volume(*voice, 2, {1.0f, true}).ok());
  EXPECT_FALSE(find_talker(*voice, 2));
  EXPECT_TRUE(muted->muted.load());

  for (std::int64_t seq = 3; seq < 10; ++seq) push_voice_packet(*voice, 2, seq, maker.Next());
  EXPECT_FALSE(find_talker(*voice, 2)) << "no talker, so no decoder, for a muted session";
  std::vector<float> out(960);
  on_playback_data(*voice, 1, out);
  EXPECT_EQ(muted->ring.value.size(), 2u) << "a held handle of the muted talker is not mixed";
  EXPECT_TRUE(find_talker(*voice, 1)) << "the other talker stays";

  ASSERT_TRUE(set_user_volume(*voice, 2, {}).ok());
  EXPECT_EQ(user_volume(*voice, 2), UserVolume{});
  push_voice_packet(*voice, 2, 10, maker.Next());
  TalkerHandle again = find_talker(*voice, 2);
  ASSERT_TRUE(again);
  EXPECT_NE(again, muted);
  EXPECT_FALSE(again->muted.load());
}

// The table of volumes holds only what is not the default, and no more
// than kMaxUserVolumes of it: a new session beyond fails and changes
// nothing, a known one can still change, and a reset makes room.
TEST(UserVolumeTable, IsBounded) {
  FakeClock clock;
  VoiceState voice(clock.clock());
  for (std::size_t s = 0; s < kMaxUserVolumes; ++s) {
    ASSERT_TRUE(set_user_volume(voice, static_cast<std::int64_t>(s), {0.5f, false}).ok());
  }
  auto refused = set_user_volume(voice, -1, {0.5f, false});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "too many user volumes");
  EXPECT_EQ(user_volume(voice, -1), UserVolume{});
  EXPECT_TRUE(set_user_volume(voice, 7, {0.0f, true}).ok());
  EXPECT_EQ(user_volume(voice, 7), (UserVolume{0.0f, true}));
  EXPECT_TRUE(set_user_volume(voice, 8, {1.0f, false}).ok());
  EXPECT_TRUE(set_user_volume(voice, -1, {0.5f, false}).ok());
  EXPECT_EQ(voice.talkers.value.volumes.size(), kMaxUserVolumes);
}

// Volumes and mutes change while packets arrive and the speaker mixes, each
// on its own thread (for TSan): nothing is torn and nothing deadlocks.
TEST(UserVolumeThreads, ChangesMeetPacketsAndTheSpeaker) {
  VoiceState voice;
  set_playback_rate(voice, 48000);
  testing::PacketMaker maker;
  const std::vector<std::uint8_t> packet = maker.Next();
  std::atomic<bool> stop{false};
  std::atomic<int> callbacks{0};
  std::thread packets([&] {
    for (std::int64_t seq = 0; !stop; ++seq) {
      for (std::int64_t session = 1; session <= 3; ++session) push_voice_packet(voice, session, seq, packet);
      std::this_thread::yield();
    }
  });
  std::thread speaker([&] {
    std::vector<float> out(960);
    while (!stop) {
      on_playback_data(voice, 2, out);
      ++callbacks;
    }
  });
  for (int i = 0; i < 2000 || callbacks < 200; ++i) {
    const auto session = static_cast<std::int64_t>(i % 3) + 1;
    ASSERT_TRUE(set_user_volume(voice, session, {static_cast<float>(i % 5) * 0.5f, i % 7 == 0}).ok());
  }
  stop = true;
  packets.join();
  speaker.join();
}

}  // namespace
}  // namespace desktop::voice
