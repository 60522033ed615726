// The device-independent half of the playback pipeline: the output stream's
// data callback, which lets the playout refill every talker's ring and then
// writes the sum of the rings' oldest samples to the device, and its error
// callback.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "client/desktop/src/voice/voice_state.h"

namespace desktop::voice {

// Each ring is refilled to the callback's frames plus this margin (30 ms at
// 48000 Hz), so about that much stays queued after each callback.
inline constexpr std::size_t kRingMargin = 1440;

// The output stream's data callback. `buffer` holds interleaved floats for
// `channels` (at least 1) channels and is filled completely: frames =
// size / channels; every talker's ring is refilled to frames + 1440; then
// each run of `channels` values (the last may be shorter) takes one sample
// from every talker's ring (0 from a dry one), each at its talker's volume
// (unscaled at 0 dB), and their sum passes VoiceState's limiter; the result
// s, clamped to -32768 ... 32767, goes out as s / 32767 on every channel. A
// sum that stays within 16 bits, with the limiter at rest, goes out exactly
// as the plain sum would; a talker muted meanwhile is neither refilled nor
// mixed.
//
// Allocates nothing beyond what the playout's decodes do; takes the talker
// table's lock only to copy the talkers' handles, and each talker's locks
// one at a time, never two together and none across two talkers.
void on_playback_data(VoiceState& voice, std::size_t channels, std::span<float> buffer);

// The output stream's error callback: one "[voice] playback stream error: "
// line with the library's text; the stream goes on as it is.
void on_playback_error(std::string_view error_text);

}  // namespace desktop::voice
