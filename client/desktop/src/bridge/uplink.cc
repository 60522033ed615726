#include "client/desktop/src/bridge/uplink.h"

#include <mutex>

#include "client/common/base64/base64.h"
#include "client/desktop/src/bridge/bridge.h"

namespace desktop::bridge {

std::string send_voice_line(std::span<const std::uint8_t> frame) {
  // Written by hand: two fixed members already in name order, and base64
  // text needs no escaping.
  std::string line = R"({"cmd":"send_voice","opus_b64":")";
  line += kivo::base64::Encode(frame);
  line += "\"}\n";
  return line;
}

void voice_uplink_task(platform::AppHandle app, FrameQueue::Receiver frames) {
  BridgeState& state = bridge_state(app);
  while (auto frame = frames.Recv()) {
    const std::string line = send_voice_line(*frame);
    if (!ensure_sidecar(app).ok()) continue;
    std::lock_guard lock(state.child.mu);
    if (!state.child.handle) continue;
    (void)state.child.handle->Write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
  }
}

}  // namespace desktop::bridge
