// The playout side of one talker's receive jitter buffer: the speaker's
// callback asks refill_playback_ring to bring the talker's ring up to a
// target fill, and the refill takes packets out in sequence order, decodes
// or conceals them with the talker's decoder, converts them to the device
// rate with the talker's converter and appends them to the talker's ring.
// Every talker is played by these rules on its own state alone.
//
// Timing (all on VoiceState::clock): playback from the buffer starts once 3
// packets are queued or 60 ms after the first one arrived; a missing number
// with a higher one queued is waited for 60 ms, each missing number on its
// own, then concealed. The buffer shortens itself by one frame in quiet
// passages while its depth is above 5 packets and lengthens itself by one
// concealment frame while it is below 1.
//
// The end of a burst: a buffer that holds the packet marked last (end_seq)
// starts at once, whatever it holds, and plays up to that packet as any
// other; once it has played it the stream ends there, with no concealment or
// quiet-passage frame after it: the buffer becomes fresh (numbers up to the
// end now late), so that the next burst starts as a new stream.
//
// Every function here takes the locks of one Talker one at a time and never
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

// Repeats until `talker`'s ring holds at least `target` samples or nothing
// can be played: with the ring at or above target the jitter lock is not
// taken at all; one call conceals at most one missing number. Times come
// from `voice`'s clock. The first decode after a fresh jitter buffer resets
// the talker's decoder first.
void refill_playback_ring(VoiceState& voice, Talker& talker, std::size_t target);

// Decodes `packet` (or conceals), converts the samples with the talker's
// converter when there is one and appends them to the talker's ring,
// trimming it to its 48000 newest samples. Returns the frame's level (taken
// at 48000 Hz, also when the conversion fails and the frame is dropped with
// a "[voice] playback resample failed, dropping frame: " line), or none when
// nothing was decoded.
std::optional<float> decode_and_queue(Talker& talker, Packet packet);

// Decodes one packet into at most 480 samples with the talker's decoder; an
// empty packet or none gives one frame of concealment. None when there is
// no decoder or the decode fails (a corrupt packet, or one longer than
// 10 ms); nothing is reported.
std::optional<DecodedFrame> decode_packet(Talker& talker, Packet packet);

}  // namespace desktop::voice
