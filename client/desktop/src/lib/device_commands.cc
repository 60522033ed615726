#include "client/desktop/src/lib/device_commands.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "client/desktop/src/platform/diagnostics.h"
#include "client/desktop/src/platform/tasks.h"

namespace desktop::lib {
namespace {

namespace audio = platform::audio;
using audio::Direction;

// How long one pass of the watcher, or a listing, waits on the audio system.
constexpr std::chrono::seconds kQueryLimit{2};

std::size_t side_of(Direction direction) { return direction == Direction::kInput ? 0 : 1; }

// What the watcher thread shares with the commands; the thread holds it,
// not the record, so that it may outlive the application by a moment.
struct Shared {
  std::mutex mu;
  std::string chosen[2];  // by side_of; "" the system default
  const std::shared_ptr<voice::StreamSlot> slots[2] = {std::make_shared<voice::StreamSlot>(),
                                                       std::make_shared<voice::StreamSlot>()};

  std::mutex wake_mu;
  std::condition_variable wake;
  bool changed = true;  // the first pass runs at once
  bool stopping = false;
  std::string last_told;  // the payload of the last event, told once only

  void Changed() {
    std::lock_guard lock(wake_mu);
    changed = true;
    wake.notify_all();
  }
  std::string Chosen(Direction direction) {
    std::lock_guard lock(mu);
    return chosen[side_of(direction)];
  }
};

// The managed record: the shared state and the watcher thread.
struct AudioDevices {
  const std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::once_flag started;
  std::thread watcher;

  ~AudioDevices() {
    {
      std::lock_guard lock(shared->wake_mu);
      shared->stopping = true;
      shared->wake.notify_all();
    }
    if (!watcher.joinable()) return;
    // the watcher itself may let go of the application's last handle
    if (watcher.get_id() == std::this_thread::get_id()) {
      watcher.detach();
    } else {
      watcher.join();
    }
  }
};

AudioDevices& audio_devices(const platform::AppHandle& app) {
  if (AudioDevices* devices = app->state().Get<AudioDevices>()) return *devices;
  app->state().Manage(std::make_shared<AudioDevices>());  // a racing call may have placed one first
  return app->state().Required<AudioDevices>("AudioDevices");
}

// The devices of both directions and the choices, as the page is told them;
// none when the audio system cannot be asked.
platform::Result<nlohmann::json> describe(audio::Host& host, Shared& shared, audio::Deadline deadline,
                                          std::vector<audio::Device>* inputs, std::vector<audio::Device>* outputs) {
  nlohmann::json out = nlohmann::json::object();
  for (Direction direction : {Direction::kInput, Direction::kOutput}) {
    auto listed = host.Devices(direction, deadline);
    if (!listed.ok()) return platform::Fail("could not list audio devices: " + listed.error());
    const bool input = direction == Direction::kInput;
    nlohmann::json list = nlohmann::json::array();
    for (const audio::Device& d : listed.value()) list.push_back({{"id", d.id}, {"name", d.name}});
    const std::string chosen = shared.Chosen(direction);
    const bool missing = !chosen.empty() && std::none_of(listed.value().begin(), listed.value().end(),
                                                         [&](const audio::Device& d) { return d.id == chosen; });
    out[input ? "inputs" : "outputs"] = std::move(list);
    out[input ? "input" : "output"] = chosen;
    out[input ? "input_missing" : "output_missing"] = missing;
    *(input ? inputs : outputs) = std::move(listed).value();
  }
  return out;
}

// Moves the running stream of `direction` to where it belongs now: the
// chosen device while there is one, else the system's default.
void route(audio::Host& host, Shared& shared, Direction direction, const std::vector<audio::Device>& devices,
           audio::Deadline deadline) {
  voice::StreamSlot& slot = *shared.slots[side_of(direction)];
  const std::string on = slot.device_id();
  if (on.empty()) return;  // nothing runs
  const std::string chosen = shared.Chosen(direction);
  std::optional<audio::Device> target;
  for (const audio::Device& d : devices) {
    if (!chosen.empty() && d.id == chosen) target = d;
  }
  if (!target) {
    target = direction == Direction::kInput ? host.DefaultInputDevice(deadline) : host.DefaultOutputDevice(deadline);
  }
  if (!target || target->id == on) return;
  platform::Status moved = slot.MoveTo(*target, deadline);
  if (!moved.ok()) platform::write_line("[voice] " + moved.error());
}

// One pass: streams moved where they belong, then the page told what
// changed.
void pass(const platform::AppHandle& app, Shared& shared) {
  std::shared_ptr<audio::Host> host = audio::host_for(app);
  const audio::Deadline deadline = std::chrono::steady_clock::now() + kQueryLimit;
  std::vector<audio::Device> inputs, outputs;
  auto described = describe(*host, shared, deadline, &inputs, &outputs);
  if (!described.ok()) return;  // the next change, or the next watch, tries again
  route(*host, shared, Direction::kInput, inputs, deadline);
  route(*host, shared, Direction::kOutput, outputs, deadline);
  nlohmann::json event = std::move(described).value();
  event["event"] = "audio_devices";
  std::string payload = event.dump();
  if (payload == shared.last_told) return;
  shared.last_told = payload;
  (void)app->Emit("kivo://event", std::move(payload));
}

void watch_devices(std::weak_ptr<platform::App> weak, std::shared_ptr<Shared> shared) {
  std::unique_ptr<audio::DeviceWatch> watch;
  for (;;) {
    bool changed = false;
    {
      std::unique_lock lock(shared->wake_mu);
      shared->wake.wait_for(lock, kWatchRetry, [&] { return shared->changed || shared->stopping; });
      if (shared->stopping) return;
      changed = std::exchange(shared->changed, false);
    }
    platform::AppHandle app = weak.lock();
    if (app == nullptr) return;
    if (watch == nullptr || !watch->alive()) {
      watch = audio::host_for(app)->WatchDevices([shared] { shared->Changed(); },
                                                 std::chrono::steady_clock::now() + kQueryLimit);
      // whatever changed while there was no watch
      changed = changed || watch != nullptr;
    }
    if (changed) pass(app, *shared);
  }
}

void start_watcher(const platform::AppHandle& app, AudioDevices& devices) {
  std::call_once(devices.started, [&] {
    devices.watcher = platform::start_thread(watch_devices, std::weak_ptr<platform::App>(app), devices.shared);
  });
}

}  // namespace

CommandResult kivo_list_audio_devices(const Invocation& call) {
  AudioDevices& devices = audio_devices(call.app);
  start_watcher(call.app, devices);
  std::vector<audio::Device> inputs, outputs;
  auto described = describe(*audio::host_for(call.app), *devices.shared, std::chrono::steady_clock::now() + kQueryLimit,
                            &inputs, &outputs);
  if (!described.ok()) return platform::Fail(described.error());
  return std::move(described).value();
}

CommandResult kivo_set_audio_device(const Invocation& call) {
  auto direction = read_text(call, "direction");
  if (!direction.ok()) return platform::Fail(direction.error());
  auto id = read_text(call, "id");
  if (!id.ok()) return platform::Fail(id.error());
  if (direction.value() != "input" && direction.value() != "output") {
    return platform::Fail("unknown audio direction: " + direction.value());
  }
  AudioDevices& devices = audio_devices(call.app);
  {
    std::lock_guard lock(devices.shared->mu);
    devices.shared->chosen[direction.value() == "input" ? 0 : 1] = id.value();
  }
  start_watcher(call.app, devices);
  devices.shared->Changed();  // the watcher moves the stream and tells the page
  return nlohmann::json(nullptr);
}

std::optional<audio::Device> chosen_device(const platform::AppHandle& app, audio::Host& host, Direction direction,
                                           audio::Deadline deadline) {
  const std::string chosen = audio_devices(app).shared->Chosen(direction);
  if (chosen.empty()) return std::nullopt;
  auto listed = host.Devices(direction, deadline);
  if (!listed.ok()) return std::nullopt;
  for (audio::Device& d : listed.value()) {
    if (d.id == chosen) return std::move(d);
  }
  return std::nullopt;
}

std::shared_ptr<voice::StreamSlot> stream_slot(const platform::AppHandle& app, Direction direction) {
  return audio_devices(app).shared->slots[side_of(direction)];
}

}  // namespace desktop::lib
