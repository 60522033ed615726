#include "client/desktop/src/bridge/uplink.h"

#include <mutex>
#include <optional>
#include <utility>

#include "client/common/base64/base64.h"
#include "client/common/dropcount/dropcount.h"
#include "client/desktop/src/bridge/bridge.h"
#include "client/desktop/src/platform/diagnostics.h"

namespace desktop::bridge {
namespace {

using Clock = std::chrono::steady_clock;

enum class Outcome { kWritten, kDropped, kLost };

// Writes `line` to the running sidecar without ever waiting while holding
// `child`: when the pipe is full, waits for room outside the lock, up to
// kSidecarStallLimit. `*stalled` remembers a sidecar that let that limit
// pass: its frames are dropped at once until one fits again.
Outcome write_frame(BridgeState& state, std::span<const std::uint8_t> line, bool* stalled) {
  const Clock::time_point deadline = Clock::now() + kSidecarStallLimit;
  for (;;) {
    std::optional<platform::InputWatch> watch;
    {
      std::lock_guard lock(state.child.mu);
      if (!state.child.handle) return Outcome::kLost;
      auto written = state.child.handle->TryWrite(line);
      if (!written.ok()) return Outcome::kLost;
      if (written.value() == platform::Child::Try::kWritten) {
        *stalled = false;
        return Outcome::kWritten;
      }
      if (*stalled) return Outcome::kDropped;
      watch.emplace(state.child.handle->Watch());
    }
    if (!watch->Wait(deadline)) {
      *stalled = true;
      return Outcome::kDropped;
    }
  }
}

void report_drops(std::uint64_t dropped) {
  if (dropped == 0) return;
  platform::write_line("[voice] sidecar is not taking voice, frames dropped: " + std::to_string(dropped));
}

}  // namespace

std::string send_voice_line(std::span<const std::uint8_t> frame) { return send_voice_line(frame, false); }

std::string send_voice_line(std::span<const std::uint8_t> frame, bool last) {
  // Written by hand: fixed members already in name order, and base64 text
  // needs no escaping.
  std::string line = last ? R"({"cmd":"send_voice","last":true,"opus_b64":")" : R"({"cmd":"send_voice","opus_b64":")";
  line += kivo::base64::Encode(frame);
  line += "\"}\n";
  return line;
}

void voice_uplink_task(platform::AppHandle app, platform::FrameQueue::Receiver frames) {
  BridgeState& state = bridge_state(app);
  kivo::DropCount drops(kDropReportPeriod);
  bool stalled = false;
  bool last = false;
  while (auto frame = frames.Recv()) {
    if (frame->empty()) {
      last = true;
      continue;
    }
    const std::string line = send_voice_line(*frame, std::exchange(last, false));
    if (!ensure_sidecar(app).ok()) continue;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    if (write_frame(state, bytes, &stalled) == Outcome::kDropped) drops.Add();
    report_drops(drops.Due(Clock::now()));
  }
  report_drops(drops.Flush());
}

}  // namespace desktop::bridge
