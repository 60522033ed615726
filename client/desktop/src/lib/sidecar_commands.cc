#include "client/desktop/src/lib/sidecar_commands.h"

#include <charconv>
#include <string>

#include "client/desktop/src/bridge/bridge.h"
#include "client/desktop/src/bridge/reader.h"
#include "client/desktop/src/lib/identity_commands.h"
#include "client/desktop/src/voice/voice_state.h"

namespace desktop::lib {
namespace {

using nlohmann::json;

// One request whose success is answered with JSON null.
CommandResult forward(const Invocation& call, const char* cmd, json arguments) {
  auto reply = bridge::bridge_request(call.app, cmd, std::move(arguments));
  if (!reply.ok()) return platform::Fail(reply.error());
  return json(nullptr);
}

// One request with a single boolean argument under the same key.
CommandResult forward_flag(const Invocation& call, const char* cmd, const char* key) {
  auto flag = read_bool(call, key);
  if (!flag.ok()) return platform::Fail(flag.error());
  return forward(call, cmd, {{key, flag.value()}});
}

// A self-mute or self-deafen: the microphone's gate closes before the
// request goes, so that no frame leaves while the server has yet to read it,
// and takes its former state back when the request fails (the page's button
// then stays as it was).
CommandResult forward_gate_flag(const Invocation& call, const char* cmd, const char* key,
                                std::atomic<bool> voice::TransmitControl::*gate) {
  auto flag = read_bool(call, key);
  if (!flag.ok()) return platform::Fail(flag.error());
  voice::VoiceState* voice = call.app->state().Get<voice::VoiceState>();
  const bool before = voice != nullptr ? ((*voice->transmit).*gate).exchange(flag.value()) : false;
  CommandResult result = forward(call, cmd, {{key, flag.value()}});
  if (!result.ok() && voice != nullptr) ((*voice->transmit).*gate).store(before);
  return result;
}

CommandResult fetch_list(const Invocation& call, const char* cmd) {
  auto reply = bridge::bridge_request(call.app, cmd, json::object());
  if (!reply.ok()) return platform::Fail(reply.error());
  return bridge::parse_list_data(reply.value());
}

}  // namespace

CommandResult kivo_connect(const Invocation& call) {
  auto host = read_text(call, "host");
  if (!host.ok()) return platform::Fail(host.error());
  auto port = read_u16(call, "port");
  if (!port.ok()) return platform::Fail(port.error());
  auto username = read_text(call, "username");
  if (!username.ok()) return platform::Fail(username.error());
  auto password = read_text(call, "password");
  if (!password.ok()) return platform::Fail(password.error());
  auto trust = read_optional_text(call, "trustSha256");
  if (!trust.ok()) return platform::Fail(trust.error());
  json arguments = {
      {"host", host.value()}, {"port", port.value()}, {"username", username.value()}, {"password", password.value()}};
  // passed on as given: the sidecar refuses one that is not a fingerprint
  if (trust.value()) arguments["trust_sha256"] = *trust.value();
  // the path alone: the sidecar reads the key itself
  if (auto identity = identity_file_for_connect(call)) arguments["client_cert_file"] = *identity;
  return forward(call, "connect", std::move(arguments));
}

CommandResult kivo_disconnect(const Invocation& call) { return forward(call, "disconnect", json::object()); }

CommandResult kivo_self_mute(const Invocation& call) {
  return forward_gate_flag(call, "self_mute", "mute", &voice::TransmitControl::muted);
}

CommandResult kivo_self_deaf(const Invocation& call) {
  return forward_gate_flag(call, "self_deaf", "deaf", &voice::TransmitControl::deafened);
}

CommandResult kivo_send_text(const Invocation& call) {
  auto message = read_text(call, "message");
  if (!message.ok()) return platform::Fail(message.error());
  // Six bytes per character at worst once written as JSON, still well
  // inside the sidecar's longest line.
  if (message.value().size() > kMaxTextMessageBytes) return platform::Fail("message too long");
  return forward(call, "send_text", {{"message", message.value()}});
}

CommandResult kivo_join_channel(const Invocation& call) {
  auto channel = read_u32(call, "channelId");
  if (!channel.ok()) return platform::Fail(channel.error());
  return forward(call, "join_channel", {{"channel_id", channel.value()}});
}

CommandResult kivo_get_state(const Invocation& call) {
  auto reply = bridge::bridge_request(call.app, "get_state", json::object());
  if (!reply.ok()) return platform::Fail(reply.error());
  return parse_state_text(reply.value());
}

CommandResult kivo_get_users(const Invocation& call) { return fetch_list(call, "get_users"); }

CommandResult kivo_get_channels(const Invocation& call) { return fetch_list(call, "get_channels"); }

CommandResult kivo_set_voice_debug(const Invocation& call) {
  return forward_flag(call, "set_voice_debug", "enabled");
}

CommandResult kivo_set_talk_target(const Invocation& call) {
  auto target = read_u8(call, "target");
  if (!target.ok()) return platform::Fail(target.error());
  return forward(call, "set_talk_target", {{"target", target.value()}});
}

CommandResult parse_state_text(const json& data) {
  const auto non_numeric = [] { return platform::Fail("sidecar returned a non-numeric state"); };
  if (!data.is_string()) return non_numeric();
  const std::string& text = data.get_ref<const std::string&>();
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // a sign alone, or anything but digits after it
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return non_numeric();
  // from_chars takes "-" but not "+"
  const char* first = text.front() == '+' ? text.data() + 1 : text.data();
  std::int64_t state = 0;
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), state);
  // out of the signed 64-bit range
  if (ec != std::errc() || end != text.data() + text.size()) return non_numeric();
  return json(state);
}

}  // namespace desktop::lib
