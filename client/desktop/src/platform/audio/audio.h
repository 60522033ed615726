// The audio devices of the desktop program behind a small interface of our
// own: the default microphone and speaker, what configurations they take,
// and callback-driven streams of interleaved 32-bit float samples. The
// system's host is chosen by system_host(); tests may put a host of their
// own in the application's managed state (see host_for).
//
// Errors are texts for people (platform::Result): the failing step and the
// library's reason. Every function may be called from any thread. A
// stream's callbacks all run on one thread of the host's, never the caller's
// (a host may run the callbacks of all its streams on one thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/desktop/src/platform/app.h"
#include "client/desktop/src/platform/result.h"

namespace desktop::platform::audio {

class Host;

enum class Direction { kInput, kOutput };

// The moment by which a call that waits on the audio system gives up: a
// query then fails (or finds no device), a stream build or start fails.
using Deadline = std::chrono::steady_clock::time_point;

// One device of a host, as found by a device query. It stays valid as a
// value when the device goes away: opening a stream on it then fails.
struct Device {
  std::shared_ptr<Host> host;
  Direction direction = Direction::kInput;
  // The system's own name of the device (PulseAudio: "mic", "spk").
  std::string id;
  // The device's description as the system shows it ("Mic").
  std::string name;
};

// A set of configurations a device takes: `channels` channels at any rate
// from min_rate to max_rate Hz.
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
};

// What a stream is opened with. buffer_frames 0 leaves the period to the
// host (10 ms of the rate on the system's host).
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t buffer_frames = 0;
};

// What a stream calls on its callback thread, one call at a time, and only
// after Play succeeded. The handler is owned by the stream and released when
// the stream is dropped or could not be built.
class InputHandler {
 public:
  virtual ~InputHandler() = default;
  // Captured audio: frames × channels interleaved values, nominally within
  // -1.0 ... 1.0.
  virtual void OnData(std::span<const float> samples) = 0;
  // A stream error, once per error, with the library's text.
  virtual void OnError(std::string_view text) = 0;
};

class OutputHandler {
 public:
  virtual ~OutputHandler() = default;
  // Fills all of `buffer` (frames × channels interleaved values).
  virtual void OnData(std::span<float> buffer) = 0;
  virtual void OnError(std::string_view text) = 0;
};

// An open stream. Dropping it stops the device, waits until no callback of
// the stream runs and then releases the handler, so no callback runs after
// the destructor returns; it must not be dropped from one of its own
// callbacks. A stream that reported an error has stopped calling OnData for
// good; it still has to be dropped.
class Stream {
 public:
  virtual ~Stream() = default;
  // Starts the callbacks; fails with the library's text.
  virtual Status Play(Deadline deadline) = 0;
  // Moves the stream, as it runs, to `device` (of the stream's direction):
  // no reopen, the callbacks go on. Fails with the library's text; a host
  // that cannot move streams fails always (kCannotMove).
  virtual Status MoveTo(const Device& device, Deadline deadline);
  static constexpr const char* kCannotMove = "this audio host cannot move a stream";
};

// While it lives, a host's device watch calls its callback whenever a
// device comes, goes or changes, or the system's default changes.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
  // False once the watch has stopped for good (its audio server went away):
  // a new one must be made.
  virtual bool alive() const = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // The system's default microphone or speaker, or none when the system has
  // none (or cannot be reached, or has not answered by the deadline).
  virtual std::optional<Device> DefaultInputDevice(Deadline deadline) = 0;
  virtual std::optional<Device> DefaultOutputDevice(Deadline deadline) = 0;
  // The configurations `device` takes in its direction, in the host's order;
  // fails when the device cannot be asked.
  virtual Result<std::vector<ConfigRange>> SupportedConfigs(const Device& device, Deadline deadline) = 0;
  // The channel count and rate at which `device` runs by itself.
  virtual Result<StreamConfig> DefaultConfig(const Device& device, Deadline deadline) = 0;
  // Opens a stream of interleaved 32-bit floats on `device` (which must be
  // of the matching direction). On failure the handler is already released.
  virtual Result<std::unique_ptr<Stream>> BuildInputStream(const Device& device, const StreamConfig& config,
                                                           std::unique_ptr<InputHandler> handler,
                                                           Deadline deadline) = 0;
  virtual Result<std::unique_ptr<Stream>> BuildOutputStream(const Device& device, const StreamConfig& config,
                                                            std::unique_ptr<OutputHandler> handler,
                                                            Deadline deadline) = 0;

  // The devices of `direction` that the system offers now, in its order.
  // A host that cannot list them offers its default device alone.
  virtual Result<std::vector<Device>> Devices(Direction direction, Deadline deadline);
  // Starts watching the devices: `changed` is called on a thread of the
  // host's, at any time until the watch is dropped, and must only note the
  // change (no call back into the host). None: this host cannot watch, or
  // its audio server cannot be reached now.
  virtual std::unique_ptr<DeviceWatch> WatchDevices(std::function<void()> changed, Deadline deadline);
};

// The system's audio host, one shared value for the program's life. On
// Linux it is the PulseAudio host (pulse_host.h), which also serves a
// PipeWire desktop through its PulseAudio service.
//
// How it describes a device: the audio server converts any rate and channel
// count itself, so a device reports one range, its own channel count at
// exactly the rate it runs at, and the same pair as its default
// configuration: a stream opened with it reaches the device without a
// conversion by the server. A stream may have from 1 up to the device's own
// channel count at any rate the server takes; more channels are refused.
// Queries fail, and no default device is found, while the server cannot be
// reached or does not answer by the call's deadline; a server that missed a
// deadline is connected to anew by the next call. When a device goes away the server moves its streams to the
// device it puts in its place, and they run on there. A stream error (the
// device went with nothing in its place, or the server has gone) is
// reported once, and the stream stops there.
//
// Its device lists are the server's sources and sinks by their
// descriptions; the monitor sources (which record what a sink plays) are
// left out, as they are no microphone. A stream moves to another device of
// the server at once (the server's move of a source output or sink input).
std::shared_ptr<Host> system_host();

// A host that replaces the system's for one application (tests place one in
// the managed state).
struct HostOverride {
  std::shared_ptr<Host> host;
};

// The host that the page commands of `app` use: the HostOverride in its
// managed state, else the system's host.
std::shared_ptr<Host> host_for(const AppHandle& app);

// The text of a Direction for messages: "input" or "output".
std::string_view direction_name(Direction direction);

}  // namespace desktop::platform::audio
