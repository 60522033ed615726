// The audio host of a system whose audio server speaks PulseAudio's native
// protocol (PulseAudio itself, or PipeWire's PulseAudio service), on
// libpulse's asynchronous API.
//
// One connection serves every query and stream: a threaded main loop with
// one context, made when first needed and made anew once the server has
// gone. All callbacks of all its streams run on that loop's thread, one
// wake-up per period: a record stream delivers 10 ms fragments, and a
// playback stream keeps one period (10 ms) in the server and asks for half
// a period at a time (latency adjustment on, so the server sizes the
// device's own buffer to match). Keeping two periods, as first built, put
// about 16 ms more between mouth and ear; the voice engine's own ring
// already absorbs late callbacks. A configuration with buffer_frames set uses that many frames as
// its period instead of 10 ms. A playback stream is not paused when it runs
// dry: the server plays on through a late callback, and what comes too late
// is dropped instead of delaying everything after it.
//
// Device lists and moves go over the same connection; a device watch has a
// connection of its own, subscribed to the server's sink, source and server
// events, whose callback runs on that connection's loop thread.
#pragma once

#include <memory>

#include "client/desktop/src/platform/audio/audio.h"

namespace desktop::platform::audio {

// A new host; system_host() holds the program's one.
std::shared_ptr<Host> make_pulse_host();

}  // namespace desktop::platform::audio
