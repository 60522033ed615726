// The page commands of the transmit mode: which mode and threshold the
// microphone's gate follows, push-to-talk held or let go, and the level and
// sending state the Voice view shows. Each runs at once on the caller's
// thread: it only reads or writes VoiceState's TransmitControl. Beside them,
// the page event that tells when voice starts and stops being sent.
#pragma once

#include "client/desktop/src/lib/invocation.h"
#include "client/desktop/src/lib/sidecar_commands.h"
#include "client/desktop/src/voice/sending_watch.h"

namespace desktop::lib {

// mode (text: "continuous", "voice_activity" or "push_to_talk"), threshold
// (u8: dB below full scale, 0 to 60) → null. Takes effect from the next
// frame. Fails with "unknown transmit mode: <mode>" or "threshold must be 0
// to 60 (dB below full scale)", and then changes nothing.
CommandResult kivo_voice_set_transmit(const Invocation& call);

// held (boolean), source (text: "button" or "key") → null. Push to talk
// sends while any source is held. Fails with "unknown push-to-talk source:
// <source>".
CommandResult kivo_voice_push_to_talk(const Invocation& call);

// key (text: a key's code as the page's keyboard events name it, "" for
// none) → null. The push-to-talk key also counts while another window has
// the focus: the X11 key watcher starts at the first call and watches it
// from then on. Fails with the watcher's text ("no X display", "no such key:
// <key>"); the key then works while the window has the focus only.
CommandResult kivo_voice_set_ptt_key(const Invocation& call);

// → {"level_db": the loudest frame since the last call (dB below full scale,
// -96 for silence or no frame), "sending": voice is being sent}.
CommandResult kivo_voice_transmit_status(const Invocation& call);

// What a SendingWatch reports to the page of `app`: {"event":
// "transmit_state", "sending": true} on "kivo://event" when voice starts
// being sent, "sending": false when it stops (the burst's end, a mute, push
// to talk let go, capture stopped). It holds the app weakly: a report after
// the app is gone is dropped.
voice::SendingWatch::Report transmit_state_reporter(const platform::AppHandle& app);

}  // namespace desktop::lib
