/*
 * Reads session, gainDb and muted in that order and answers the first argument error. It then
 * converts the gain from dB and passes it with the mute flag to voice::set_user_volume, whose
 * failure becomes the answer.
 */
#include "client/desktop/src/lib/user_volume_commands.h"

#include "client/desktop/src/voice/voice_state.h"

namespace desktop::lib {

CommandResult kivo_set_user_volume(const Invocation& call) {
  auto session = read_u32(call, "session");
  if (!session.ok()) return platform::Fail(session.error());
  auto gain_db = read_f64(call, "gainDb");
  if (!gain_db.ok()) return platform::Fail(gain_db.error());
  auto muted = read_bool(call, "muted");
  if (!muted.ok()) return platform::Fail(muted.error());
  // Only an upper bound is checked; any lower gain is accepted.
  if (gain_db.value() > 12.0) return platform::Fail("gainDb must be at most 12");
  voice::VoiceState* voice = call.app->state().Get<voice::VoiceState>();
  if (voice == nullptr) return nlohmann::json(nullptr);  // no voice engine: nothing to set
  auto set =
      voice::set_user_volume(*voice, session.value(), {voice::user_gain_from_db(gain_db.value()), muted.value()});
  if (!set.ok()) return platform::Fail(set.error());
  return nlohmann::json(nullptr);
}

}  // namespace desktop::lib
