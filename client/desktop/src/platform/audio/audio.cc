/*
 * Chooses the audio host for the program or one application, and supplies Host and Stream defaults
 * for hosts that cannot list devices, watch them or move streams.
 */
#include "client/desktop/src/platform/audio/audio.h"

#include "client/desktop/src/platform/audio/pulse_host.h"

namespace desktop::platform::audio {

std::shared_ptr<Host> system_host() {
  // A function-local static is built once on first call, with thread-safe initialization, and then
  // shared for the program's life.
  static const std::shared_ptr<Host> host = make_pulse_host();
  return host;
}

std::shared_ptr<Host> host_for(const AppHandle& app) {
  // An override placed with a null host falls through to the system host.
  if (auto* slot = app->state().Get<HostOverride>(); slot != nullptr && slot->host) return slot->host;
  return system_host();
}

Status Stream::MoveTo(const Device&, Deadline) { return Fail(kCannotMove); }

Result<std::vector<Device>> Host::Devices(Direction direction, Deadline deadline) {
  std::optional<Device> device =
      direction == Direction::kInput ? DefaultInputDevice(deadline) : DefaultOutputDevice(deadline);
  // No default device gives an empty list, not a failure.
  if (!device) return std::vector<Device>{};
  return std::vector<Device>{std::move(*device)};
}

std::unique_ptr<DeviceWatch> Host::WatchDevices(std::function<void()>, Deadline) { return nullptr; }

std::string_view direction_name(Direction direction) {
  return direction == Direction::kInput ? "input" : "output";
}

}  // namespace desktop::platform::audio
