// The page's choice of microphone and speaker: the two page commands that
// list the audio server's devices and choose one, the device the voice
// commands open, and the "audio_devices" page event that tells each change.
//
// A choice is a device's own name (its id), "" for the system's default.
// It applies at once: a stream that runs moves to the chosen device, with
// no reopen. A chosen device that goes away leaves its stream on the
// system's default (the audio server moves it there, and so does the
// watcher when the server does not); when the device comes back the stream
// moves back to it. Both are told to the page.
//
// The watcher: one thread per application, started by the first of the two
// commands, which sleeps until the audio host tells a change of its devices
// (a watch made again every kWatchRetry while the host has none), then
// moves the streams where they belong and emits "audio_devices". It holds
// the application weakly and ends with it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client/desktop/src/lib/invocation.h"
#include "client/desktop/src/lib/sidecar_commands.h"
#include "client/desktop/src/platform/audio/audio.h"
#include "client/desktop/src/voice/audio_threads.h"

namespace desktop::lib {

// How often the watcher tries for a device watch while the host gives none.
inline constexpr std::chrono::seconds kWatchRetry{2};

// → {"inputs": [{"id", "name"}...], "outputs": [...], "input": the chosen
// microphone's id ("" the default), "output": the chosen speaker's,
// "input_missing" / "output_missing": a chosen device the server does not
// have now}. Microphones are the server's sources without the monitors of
// its speakers. Fails when the audio server cannot be asked ("could not list
// audio devices: " + the host's text). Starts the watcher.
CommandResult kivo_list_audio_devices(const Invocation& call);

// direction (text: "input" or "output"), id (text: a device's id, "" for
// the system default) → null. Remembers the choice for the streams to come
// and moves a running stream to it (to the default while the device is not
// there); the event follows. Fails with "unknown audio direction: <dir>"
// and then changes nothing; a move that fails is said on a "[voice]" line
// and tried again at the next change. Starts the watcher.
CommandResult kivo_set_audio_device(const Invocation& call);

// For the voice commands: the device a stream of `direction` opens on, the
// chosen one when the host has it, else none (the system's default then).
std::optional<platform::audio::Device> chosen_device(const platform::AppHandle& app, platform::audio::Host& host,
                                                     platform::audio::Direction direction,
                                                     platform::audio::Deadline deadline);
// The slot in which the audio thread of `direction` places its stream.
std::shared_ptr<voice::StreamSlot> stream_slot(const platform::AppHandle& app, platform::audio::Direction direction);

}  // namespace desktop::lib
