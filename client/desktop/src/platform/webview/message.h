// The messages the page's script sends the host, one per invoke: JSON text
// {"cmd": NAME, "args": VALUE} or, for a byte payload, {"cmd": NAME,
// "bytes": BASE64}; and the answers the host sends back, JSON text
// {"ok": true, "value": VALUE} or {"ok": false, "error": VALUE}.
//
// The message is outside input: it is decoded defensively and refused with
// one of the fixed texts below.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/desktop/src/platform/result.h"
#include "client/desktop/src/platform/webview/access.h"

namespace desktop::platform::webview {

inline constexpr std::string_view kErrNotJson = "host: message is not JSON";
inline constexpr std::string_view kErrNotObject = "host: message is not an object";
inline constexpr std::string_view kErrNoCommand = "host: message has no command name";
inline constexpr std::string_view kErrBadBytes = "host: message bytes are not base64";
inline constexpr std::string_view kErrTooDeep = "host: message is nested too deeply";

// Nesting deeper than this is refused before it can exhaust the stack of a
// recursive reader or writer.
inline constexpr int kMaxDepth = 128;

struct PageMessage {
  std::string cmd;
  // The arguments (an absent "args" is the empty object), or the raw bytes.
  std::variant<nlohmann::json, std::vector<std::uint8_t>> arguments;
};

// Decodes one message. "cmd" must be a string; "bytes", when present, must
// be standard base64 and wins over "args"; other members are ignored.
Result<PageMessage> decode_page_message(std::string_view text);

// The answer text for a resolved (`ok`) or rejected call; never fails
// (invalid UTF-8 in strings is replaced).
std::string encode_answer(bool ok, const nlohmann::json& value);

// The host's own operations reach it under names of the form
// "host:<area>|<operation>": "host:event|listen" is {"core:event",
// "listen"}. The operation named `cmd`, or nullopt when `cmd` is not a host name (it is
// then one of the program's commands, or unknown).
std::optional<Operation> find_host_operation(std::string_view cmd);

// True for names in the host's own range ("host:" prefix), known or not.
bool is_host_command(std::string_view cmd);

}  // namespace desktop::platform::webview
