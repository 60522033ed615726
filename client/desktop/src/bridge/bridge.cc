#include "client/desktop/src/bridge/bridge.h"

#include <span>
#include <string>
#include <utility>

#include "client/desktop/src/bridge/reader.h"

namespace desktop::bridge {
namespace {

using nlohmann::json;

// Takes the slot of `id` out of `pending` again; the line that would have
// been answered was never written.
void withdraw_slot(BridgeState& state, std::uint64_t id) {
  ReplySlot slot;  // released outside the lock
  std::lock_guard lock(state.pending.mu);
  auto it = state.pending.slots.find(id);
  if (it == state.pending.slots.end()) return;
  slot = std::move(it->second);
  state.pending.slots.erase(it);
}

// The request line: compact, members sorted (nlohmann's default object), and
// a line feed. Texts that are not UTF-8 cannot come from a parsed page call;
// should one appear anyway it is written with U+FFFD instead of throwing.
std::string request_line(const json& request) {
  std::string line = request.dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

BridgeState& bridge_state(const platform::AppHandle& app) { return app->state().Required<BridgeState>("BridgeState"); }

platform::Status ensure_sidecar(const platform::AppHandle& app) {
  BridgeState& state = bridge_state(app);
  std::lock_guard lock(state.child.mu);
  if (state.child.handle) return platform::Ok();
  auto program = app->processes().ResolveSidecar(kSidecarName);
  if (!program.ok()) return platform::Fail("could not resolve sidecar: " + program.error());
  // The reader's end of process needs `child`, so it cannot act before the
  // handle is stored below.
  auto child = app->processes().Spawn(program.value(), sidecar_reader(app));
  if (!child.ok()) return platform::Fail("could not spawn sidecar: " + child.error());
  state.child.handle = std::move(child).value();
  return platform::Ok();
}

platform::Result<json> bridge_request(const platform::AppHandle& app, std::string_view cmd, json arguments) {
  if (auto started = ensure_sidecar(app); !started.ok()) return platform::Fail(started.error());
  BridgeState& state = bridge_state(app);
  const std::uint64_t id = state.next_id.fetch_add(1) + 1;

  auto [slot, reply] = platform::ThreadQueue<json>::Make();
  {
    std::lock_guard lock(state.pending.mu);
    state.pending.slots.insert_or_assign(id, std::move(slot));
  }

  arguments["cmd"] = std::string(cmd);
  arguments["id"] = id;
  const std::string line = request_line(arguments);

  platform::Status written = platform::Ok();
  {
    std::lock_guard lock(state.child.mu);
    if (!state.child.handle) {
      written = platform::Fail("sidecar is not running");
    } else if (auto w = state.child.handle->Write(as_bytes(line)); !w.ok()) {
      written = platform::Fail("could not write to sidecar stdin: " + w.error());
    }
  }
  if (!written.ok()) {
    withdraw_slot(state, id);
    return platform::Fail(written.error());
  }

  json value;
  switch (reply.RecvUntil(std::chrono::steady_clock::now() + kReplyTimeout, &value)) {
    case platform::ThreadQueue<json>::Wait::kItem:
      return reply_result(value);
    case platform::ThreadQueue<json>::Wait::kTimeout:
      withdraw_slot(state, id);
      return platform::Fail("no response from sidecar within 10s");
    case platform::ThreadQueue<json>::Wait::kClosed:
      break;
  }
  return platform::Fail("sidecar closed before responding");
}

platform::Result<json> reply_result(const json& reply) {
  if (reply.is_object()) {
    auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
      auto data = reply.find("data");
      return data == reply.end() ? json(nullptr) : *data;
    }
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) return platform::Fail(error->get<std::string>());
  }
  return platform::Fail("sidecar reported failure with no message");
}

}  // namespace desktop::bridge
