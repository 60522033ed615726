// Arbitrary bytes as one event of the sidecar's queue: the first byte picks
// an output line, an error-output line or a facility error; the rest is the
// text. Everything the reader emits must be a JSON object again, and a
// completed reply slot must hold the reply object.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "client/desktop/src/bridge/bridge.h"
#include "client/desktop/src/bridge/reader.h"


namespace {

using desktop::platform::ChildEvent;
using nlohmann::json;

class CheckingSink : public desktop::platform::EventSink {
 public:
  desktop::platform::Status Emit(std::string_view, std::string payload) override {
    json value = json::parse(payload, nullptr, false);
    if (!value.is_object()) std::abort();
    return desktop::platform::Ok();
  }
};

// Reads every byte of each decoded frame, so that a frame pointing outside
// its buffer is caught (the jitter buffer behind the real sink has a fuzz
// target of its own).
void TouchFrame(const desktop::platform::AppHandle&, std::int64_t, std::int64_t, std::span<const std::uint8_t> data) {
  volatile std::uint8_t sum = 0;
  for (std::uint8_t b : data) sum = sum + b;
}

const desktop::platform::AppHandle& App() {
  static const desktop::platform::AppHandle app = [] {
    auto a = std::make_shared<desktop::platform::App>(
        std::make_shared<CheckingSink>(),
        std::make_shared<desktop::platform::ChildProcesses>(std::vector<std::string>{}, "/nonexistent"));
    a->state().Manage(std::make_shared<desktop::bridge::BridgeState>(&TouchFrame));
    return a;
  }();
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const ChildEvent::Kind kKinds[] = {ChildEvent::Kind::kStdout, ChildEvent::Kind::kStdout,
                                            ChildEvent::Kind::kStderr, ChildEvent::Kind::kError};
  ChildEvent event{kKinds[data[0] % 4], std::string(reinterpret_cast<const char*>(data + 1), size - 1)};

  desktop::bridge::BridgeState& state = desktop::bridge::bridge_state(App());
  std::vector<desktop::platform::ThreadQueue<json>::Receiver> replies;
  {
    std::lock_guard lock(state.pending.mu);
    state.pending.slots.clear();
    for (std::uint64_t id = 0; id < 4; ++id) {
      auto [slot, reply] = desktop::platform::ThreadQueue<json>::Make();
      state.pending.slots.emplace(id, std::move(slot));
      replies.push_back(std::move(reply));
    }
  }
  desktop::bridge::handle_child_event(App(), event, &TouchFrame);
  for (auto& reply : replies) {
    if (reply.Size() == 0) continue;
    json value = *reply.Recv();
    if (!value.is_object() || value.value("type", "") != "response") std::abort();
  }
  return 0;
}
