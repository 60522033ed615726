// The four page commands that start and stop the microphone and speaker
// threads. Each runs to the end on the caller's thread and answers JSON null
// or an error text; starting what runs and stopping what does not both
// succeed.
//
// A start opens the device the page chose (device_commands.h) while the
// host has it, else the default device, at 48000 Hz when the device offers it
// (so that no conversion is needed) and otherwise at its default
// configuration, and waits for the thread to say that its stream runs.
// Starting the speaker gives every talker, present and to come, a fresh
// decoder, rate converter and jitter buffer; stopping it drops them again,
// so that the next call starts clean. Samples already waiting in a talker's
// ring stay.
//
// Locks: a command holds its slot of VoiceState (`capture` or `playback`)
// for its whole run, waits included, so commands on the same audio thread run
// one after the other; inside it, the talker table's lock is taken before any
// one talker's. A thread that cannot be created ends the program. The audio
// host is audio::host_for(call.app).
#pragma once

#include <chrono>

#include "client/desktop/src/lib/invocation.h"
#include "client/desktop/src/lib/sidecar_commands.h"

namespace desktop::lib {

// The longest wait for an audio thread's report.
inline constexpr std::chrono::seconds kAudioStartTimeout{5};

// Fails when there is no microphone, its configuration cannot be read, the
// stream does not open (the thread's own text) or the thread does not report
// within kAudioStartTimeout.
CommandResult kivo_voice_start_capture(const Invocation& call);
CommandResult kivo_voice_stop_capture(const Invocation& call);
// Fails as the capture start does, and also when a talker's converter or
// decoder cannot be made.
CommandResult kivo_voice_start_playback(const Invocation& call);
CommandResult kivo_voice_stop_playback(const Invocation& call);

}  // namespace desktop::lib
