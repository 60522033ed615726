/*
 * Decodes the page's message text into a command and its arguments, encodes the host's answers,
 * and maps host command names to facility operations through a fixed table. Nesting is checked on
 * the raw text before any parsing. Then non-objects and a missing or non-string "cmd" are refused.
 */
#include "client/desktop/src/platform/webview/message.h"

#include "client/common/base64/base64.h"

namespace desktop::platform::webview {
namespace {

using nlohmann::json;

struct NamedOperation {
  std::string_view command;
  std::string_view facility;
  std::string_view name;
};

// Searched linearly by find_host_operation. The command names match the strings the injected
// scripts pass to invoke.
constexpr NamedOperation kHostOperations[] = {
    {"host:app|name", "core:app", "name"},
    {"host:app|version", "core:app", "version"},
    {"host:app|identifier", "core:app", "identifier"},
    {"host:event|listen", "core:event", "listen"},
    {"host:event|unlisten", "core:event", "unlisten"},
    {"host:event|emit", "core:event", "emit"},
    {"host:event|emit_to", "core:event", "emit_to"},
    {"host:opener|open_url", "opener", "open_url"},
    {"host:shell|execute", "shell", "execute"},
};

// Bracket nesting of JSON text, strings skipped; stops counting once past
// the limit.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      // Brackets inside strings are never counted: {"a":"[[["} has depth 1.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // Returns at the first bracket past the limit, so 129 leading '[' fail at the 129th.
      // Unbalanced closing brackets are not refused here; the parser deals with them.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

Result<PageMessage> decode_page_message(std::string_view text) {
  if (!nesting_within(text, kMaxDepth)) return Fail(std::string(kErrTooDeep));
  // With exceptions off, bad text gives a discarded value instead of a throw.
  json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return Fail(std::string(kErrNotJson));
  if (!message.is_object()) return Fail(std::string(kErrNotObject));
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return Fail(std::string(kErrNoCommand));
  PageMessage out{cmd->get<std::string>(), json::object()};
  // When "bytes" is present, "args" is never read.
  if (auto bytes = message.find("bytes"); bytes != message.end()) {
    std::vector<std::uint8_t> raw;
    if (!bytes->is_string() || !kivo::base64::Decode(bytes->get_ref<const std::string&>(), &raw)) {
      return Fail(std::string(kErrBadBytes));
    }
    out.arguments = std::move(raw);
    return out;
  }
  if (auto args = message.find("args"); args != message.end()) out.arguments = std::move(*args);
  return out;
}

std::string encode_answer(bool ok, const json& value) {
  json answer = {{"ok", ok}, {ok ? "value" : "error", value}};
  // Compact output; the replace handler swaps invalid UTF-8 for U+FFFD instead of throwing.
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Operation> find_host_operation(std::string_view cmd) {
  for (const NamedOperation& n : kHostOperations) {
    if (n.command == cmd) return Operation{std::string(n.facility), std::string(n.name)};
  }
  return std::nullopt;
}

// A prefix check only: an unknown "host:" name is true here yet nullopt from find_host_operation.
bool is_host_command(std::string_view cmd) { return cmd.starts_with("host:"); }

}  // namespace desktop::platform::webview
