// Everything the sidecar says, routed: replies to the requests that wait for
// them, received voice to the voice engine, and every sidecar event (plus the
// bridge's own "bridge_stderr", "bridge_error" and "bridge_terminated") to
// the page as the application event "kivo://event".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "client/desktop/src/bridge/bridge.h"
#include "client/desktop/src/platform/app.h"
#include "client/desktop/src/platform/child_process.h"
#include "client/desktop/src/platform/result.h"

namespace desktop::bridge {

// The application event that carries every page event.
inline constexpr std::string_view kPageEvent = "kivo://event";

// The one consumer of one sidecar process's events, which ensure_sidecar
// hands to the child-process facility with that process: it handles them in
// order, on the facility's thread, handing received voice to the sink of
// BridgeState, until the end of the process (after which
// BridgeState.child is empty, "bridge_terminated" has been emitted and
// anything further is ignored).
platform::ChildEventHandler sidecar_reader(platform::AppHandle app);

// Handles one event as sidecar_reader does, handing voice to `voice` and
// voice limits to `bandwidth` (none: they go only to the page); false once
// the event was the end of the process.
//
// An output line is decoded as UTF-8 (U+FFFD for broken bytes), trimmed of
// white space, parsed as JSON, and dropped without a trace unless it is an
// object whose "type" is "event" or "response". An event goes to the page as
// parsed; a "voice_packet" event whose "data" is valid padded base64 also
// goes to `voice` with its "session" and "sequence" (each 0 unless it is an
// integer in the signed 64-bit range), or to `last_voice` instead when it
// has a "last" member that is true (none: to `voice`); a "max_bandwidth"
// event also goes to `bandwidth` with its "maxBandwidth" (0, no limit, unless
// it is a positive integer in that range). A response goes to the request filed under its "id",
// which must be a non-negative integer; replies never reach the page. An
// error-output line becomes "bridge_stderr" with the line, line feed and all,
// as "message"; a facility error becomes "bridge_error".
bool handle_child_event(const platform::AppHandle& app, const platform::ChildEvent& event, VoicePacketSink voice,
                        BandwidthSink bandwidth = nullptr, VoicePacketSink last_voice = nullptr);

// Delivers `payload` to the page under "kivo://event" as compact JSON with
// its members in ascending byte order of their names. Fails when the value
// cannot be written as JSON or the host cannot deliver it; callers drop that.
platform::Status emit_page_event(const platform::AppHandle& app, const nlohmann::json& payload);

// The page's value for the "data" that bridge_request gave for "get_users"
// or "get_channels": a JSON string is parsed as one JSON text and that value
// is the result, whatever it is; any other value (null when the reply had no
// data) gives an empty array. Error: "sidecar returned malformed JSON: " and
// the reader's description of the fault.
platform::Result<nlohmann::json> parse_list_data(const nlohmann::json& data);

}  // namespace desktop::bridge
