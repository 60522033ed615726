// The page command of the listener's own mix: each user's volume and a mute
// heard by this listener alone (nothing is sent to the server). It runs at
// once on the caller's thread and only writes VoiceState's talker table,
// under the lock the packets and the speaker callback take for a moment.
#pragma once

#include "client/desktop/src/lib/invocation.h"
#include "client/desktop/src/lib/sidecar_commands.h"

namespace desktop::lib {

// session (u32), gainDb (a number, at most 12: dB, 0 the default, -40 or
// below silent), muted (boolean) → null. Applies from the next speaker
// callback, also to a user not heard yet; a muted user's voice is dropped
// as it arrives, undecoded. 0 dB and not muted is the default and forgets
// the session. Fails with the argument errors, "gainDb must be at most 12"
// or "too many user volumes", and then changes nothing.
CommandResult kivo_set_user_volume(const Invocation& call);

}  // namespace desktop::lib
