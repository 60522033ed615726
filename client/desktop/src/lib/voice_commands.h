// The four voice commands, which start and stop the audio threads. They run
// to the end on the caller's thread and answer JSON null or an error text.
//
// A start chooses the default device and a stream configuration, starts the
// thread and waits up to 5 seconds for its one report. The microphone takes
// the first range of one channel that includes 48000 Hz (then 1 channel at
// 48000 Hz), the speaker the first range of any channel count that includes
// 48000 Hz (that count at 48000 Hz); otherwise, or when the ranges cannot be
// read, the device's default configuration. The speaker start also gives
// every talker a converter (unless the rate is 48000), a new decoder and a
// fresh jitter buffer, sets up talkers still to come the same way, and
// clears converters and decoders again when its thread does not come up. A
// stop sends the stop message and joins the thread; the playback stop also
// clears every talker's converter and decoder and makes its jitter buffer
// fresh. The talkers' rings keep their samples across all of these.
//
// Locks: a command holds its slot (`capture` or `playback`) for its whole
// run, also while it waits for the thread; the playback commands take the
// talker table's lock, then each talker's `converter`, `decoder` and
// `jitter` inside it one at a time. A thread that cannot be created ends the
// program ("failed to spawn thread").
// The audio host is audio::host_for(call.app).
#pragma once

#include <chrono>

#include "client/desktop/src/lib/invocation.h"
#include "client/desktop/src/lib/sidecar_commands.h"

namespace desktop::lib {

// The longest wait for an audio thread's report.
inline constexpr std::chrono::seconds kAudioStartTimeout{5};

// Errors: "no input (microphone) device available", "could not read input
// device's default config: " + the library's text, the thread's own text
// ("could not open microphone stream: ...") unchanged, or "microphone did
// not start within 5 seconds". JSON null at once when capture already runs.
CommandResult kivo_voice_start_capture(const Invocation& call);
// JSON null; stops and joins the microphone thread when one runs.
CommandResult kivo_voice_stop_capture(const Invocation& call);
// Errors: "no output (speaker) device available", "could not read output
// device's default config: ...", "could not build playback resampler: ...",
// "could not create Opus decoder: opus_decoder_create: ...", the thread's
// text ("could not open speaker stream: ...") unchanged, or "speaker output
// did not start within 5 seconds".
CommandResult kivo_voice_start_playback(const Invocation& call);
// JSON null; stops and joins the speaker thread when one runs, and clears
// every talker's converter, decoder and jitter buffer in every case.
CommandResult kivo_voice_stop_playback(const Invocation& call);

}  // namespace desktop::lib
