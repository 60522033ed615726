// The ten page commands that forward to the sidecar: each reads its
// arguments from the call in the table's order (the first that cannot be
// read is the answer, and nothing is sent), sends exactly one request through
// bridge_request and turns the reply into the page's answer. Every error text
// of bridge_request reaches the page unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include "client/desktop/src/lib/invocation.h"
#include "client/desktop/src/platform/result.h"

namespace desktop::lib {

using CommandResult = platform::Result<nlohmann::json>;

// host (text), port (u16), username (text), password (text), optional
// trustSha256 (text, passed on as "trust_sha256") → "connect", with
// "client_cert_file" when the identity store holds a valid identity; null.
CommandResult kivo_connect(const Invocation& call);
// → "disconnect"; null.
CommandResult kivo_disconnect(const Invocation& call);
// mute (boolean) → "self_mute"; null. Muted (or deafened, below), the
// microphone sends nothing from before the request goes; a failed request
// restores the former state.
CommandResult kivo_self_mute(const Invocation& call);
// deaf (boolean) → "self_deaf"; null.
CommandResult kivo_self_deaf(const Invocation& call);
// message (text) → "send_text"; null. A message of more than
// kMaxTextMessageBytes bytes is refused with "message too long" before
// anything is sent: the sidecar ends on a request line of a mebibyte.
inline constexpr std::size_t kMaxTextMessageBytes = 131072;
CommandResult kivo_send_text(const Invocation& call);
// channelId (u32) → "join_channel" with channel_id; null.
CommandResult kivo_join_channel(const Invocation& call);
// → "get_state"; the state as a JSON integer (see parse_state_text).
CommandResult kivo_get_state(const Invocation& call);
// → "get_users" / "get_channels"; the list made by parse_list_data.
CommandResult kivo_get_users(const Invocation& call);
CommandResult kivo_get_channels(const Invocation& call);
// enabled (boolean) → "set_voice_debug"; null.
CommandResult kivo_set_voice_debug(const Invocation& call);
// target (u8) → "set_talk_target"; null.
CommandResult kivo_set_talk_target(const Invocation& call);

// Turns the "data" of a "get_state" reply, a JSON string, into the number
// the page shows: the string must be a whole decimal number that fits in 64
// bits, with at most one sign and no spaces. Any value in that range passes
// (the page judges it); anything else is "sidecar returned a non-numeric
// state".
CommandResult parse_state_text(const nlohmann::json& data);

}  // namespace desktop::lib
