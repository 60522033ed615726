// The device-independent half of the playback pipeline: the output stream's
// data callback, which lets the playout refill the ring and then writes the
// ring's oldest samples to the device, and its error callback.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "client/desktop/src/voice/voice_state.h"

namespace desktop::voice {

// The ring is refilled to the callback's frames plus this margin (30 ms at
// 48000 Hz), so about that much stays queued after each callback.
inline constexpr std::size_t kRingMargin = 1440;

// The output stream's data callback. `buffer` holds interleaved floats for
// `channels` (at least 1) channels and is filled completely: frames =
// size / channels; the ring is refilled to frames + 1440; then each run of
// `channels` values (the last may be shorter) takes one ring sample s and
// carries s / 32767 on every channel, or 0.0 once the ring is dry.
void on_playback_data(VoiceState& voice, std::size_t channels, std::span<float> buffer);

// The output stream's error callback: one "[voice] playback stream error: "
// line with the library's text; the stream goes on as it is.
void on_playback_error(std::string_view error_text);

}  // namespace desktop::voice
