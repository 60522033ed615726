// The playout side of the receive jitter buffer: the speaker's callback asks
// refill_playback_ring to bring the playback ring up to a target fill, and
// the refill takes packets out in sequence order, decodes or conceals them,
// converts them to the device rate and appends them to the ring.
//
// Timing (all on VoiceState::clock): playback from the buffer starts once 3
// packets are queued or 60 ms after the first one arrived; a missing number
// with a higher one queued is waited for 60 ms, each missing number on its
// own, then concealed. The buffer shortens itself by one frame in quiet
// passages while its depth is above 5 packets and lengthens itself by one
// concealment frame while it is below 1.
//
// Every function here takes the locks of VoiceState one at a time and never
// holds two together; all run on the output stream's callback thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "client/desktop/src/voice/voice_state.h"

namespace desktop::voice {

// A decoded frame: up to 480 mono samples at 48000 Hz and its level, the
// root mean square of the samples (0 for no samples).
struct DecodedFrame {
  std::vector<std::int16_t> samples;
  float level = 0.0f;
};

// An Opus packet's bytes, or none for a lost packet (loss concealment).
using Packet = std::optional<std::span<const std::uint8_t>>;

// Repeats until the ring holds at least `target` samples or nothing can be
// played: with the ring at or above target the jitter lock is not taken at
// all; one call conceals at most one missing number.
void refill_playback_ring(VoiceState& voice, std::size_t target);

// Decodes `packet` (or conceals), converts the samples with the playback
// converter when there is one and appends them to the ring, trimming it to
// its 48000 newest samples. Returns the frame's level (taken at 48000 Hz,
// also when the conversion fails and the frame is dropped with a
// "[voice] playback resample failed, dropping frame: " line), or none when
// nothing was decoded.
std::optional<float> decode_and_queue(VoiceState& voice, Packet packet);

// Decodes one packet into at most 480 samples with the decoder in
// `voice.decoder`; an empty packet or none gives one frame of concealment.
// None when there is no decoder or the decode fails (a corrupt packet, or
// one longer than 10 ms); nothing is reported.
std::optional<DecodedFrame> decode_packet(VoiceState& voice, Packet packet);

}  // namespace desktop::voice
