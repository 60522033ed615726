/*
 * Drives kivo_set_user_volume through the dispatcher on a program host with no sidecar, then reads
 * the talker table back through voice:: helpers. It checks the gain and mute stored per call, that
 * the default entry is forgotten, the exact rejection texts with nothing changed, and that a mute
 * removes a playing talker.
 */
#include "client/desktop/src/lib/user_volume_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/voice/testing/test_util.h"

namespace desktop::lib {
namespace {

using nlohmann::json;

class UserVolumeCommand : public ::testing::Test {
 protected:
  // The answer: null on success, else the rejection's text.
  json Set(json args) {
    auto answer = lib::testing::Call(host_.app(), "kivo_set_user_volume", std::move(args));
    EXPECT_TRUE(answer);
    if (!answer) return "unanswered";
    // A resolved answer must be null and a rejected one must not be, so a wrong answer kind fails
    // here as well as in the caller's comparison.
    EXPECT_EQ(answer->resolved, answer->value.is_null()) << answer->value;
    return answer->value;
  }
  voice::VoiceState& voice() { return *host_.app()->state().Get<voice::VoiceState>(); }

  bridge::testing::ProgramDir dir_;  // no sidecar in it
  lib::testing::ProgramHost host_{dir_.path()};
};

TEST_F(UserVolumeCommand, SetsTheVolumeTheSpeakerMixesWith) {
  // Expected gains follow 10^(dB/20) where the test checks it: -6 dB gives 0.501187 and 3.5 dB
  // gives 1.496236. 12 dB is expected to be kMaxUserGain and -40 dB to be silent (0).
  const struct {
    json args;
    voice::UserVolume volume;
  } cases[] = {
      {{{"session", 5}, {"gainDb", -6}, {"muted", false}}, {0.501187f, false}},
      {{{"session", 5}, {"gainDb", 12.0}, {"muted", false}}, {voice::kMaxUserGain, false}},
      {{{"session", 5}, {"gainDb", -40}, {"muted", false}}, {0.0f, false}},
      {{{"session", 5}, {"gainDb", 3.5}, {"muted", true}}, {1.496236f, true}},
      {{{"session", 5}, {"gainDb", 0}, {"muted", false}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(Set(c.args), nullptr);
    // Every case reuses session 5, so each call overwrites the previous one's entry.
    const voice::UserVolume got = voice::user_volume(voice(), 5);
    EXPECT_NEAR(got.gain, c.volume.gain, 1e-5f);
    EXPECT_EQ(got.muted, c.volume.muted);
  }
  // The last case sets 0 dB unmuted, which removes session 5, the only entry, so the table ends up
  // empty.
  EXPECT_TRUE(voice().talkers.value.volumes.empty()) << "the default forgets the session";
}

// A rejected call changes nothing.
TEST_F(UserVolumeCommand, RefusesBadArguments) {
  const struct {
    json args;
    const char* error;
  } cases[] = {
      {{{"session", 5}, {"gainDb", 12.5}, {"muted", false}}, "gainDb must be at most 12"},
      {{{"session", 5}, {"gainDb", "-6"}, {"muted", false}},
       "invalid args `gainDb` for command `kivo_set_user_volume`: invalid type: string \"-6\", expected f64"},
      {{{"session", 5}, {"muted", true}},
       "invalid args `gainDb` for command `kivo_set_user_volume`: command kivo_set_user_volume missing required key "
       "gainDb"},
      {{{"session", -1}, {"gainDb", -6}, {"muted", false}},
       "invalid args `session` for command `kivo_set_user_volume`: invalid value: integer `-1`, expected u32"},
      {{{"session", 5}, {"gainDb", -6}, {"muted", 1}},
       "invalid args `muted` for command `kivo_set_user_volume`: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(Set(c.args), c.error);
    // No set succeeds in this case, so session 5 must still read as the default UserVolume after
    // every rejection.
    EXPECT_EQ(voice::user_volume(voice(), 5), voice::UserVolume{});
  }
}

// A mute reaches a talker that is playing: it is gone from the table at
// once, and the session's further packets make none.
TEST_F(UserVolumeCommand, MutesATalkerThatIsPlaying) {
  // Playback is set up at 48000 Hz before the first packet, as a speaker start would do.
  voice::set_playback_rate(voice(), 48000);
  voice::testing::PacketMaker maker;
  // The first packet of session 9, sequence 0, creates its talker.
  voice::push_voice_packet(voice(), 9, 0, maker.Next());
  ASSERT_TRUE(voice::find_talker(voice(), 9));
  EXPECT_EQ(Set({{"session", 9}, {"gainDb", 0}, {"muted", true}}), nullptr);
  voice::push_voice_packet(voice(), 9, 1, maker.Next());
  // After the mute the talker is gone, and a further packet does not bring it back.
  EXPECT_FALSE(voice::find_talker(voice(), 9));
}

}  // namespace
}  // namespace desktop::lib
