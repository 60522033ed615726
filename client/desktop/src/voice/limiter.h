// The peak limiter on the speaker's mix: the sum of all talkers never goes
// out beyond full scale, and a mix that stays within it goes out untouched.
//
// A brick-wall peak limiter with look-ahead inside each block it is handed:
// the speaker callback has a block's mixed samples in hand before any goes
// out, so the gain can fall along a short ramp ahead of the peak that needs
// it, and the limiter adds no delay of its own. The gain is held for
// kLimiterHold past the last sample that needed about that much (longer
// than half a period of any voice's fundamental), so that a steady loud
// sound gets a steady gain (no ripple, no pumping on one loud talker alone),
// then rises back to 1 with a time constant of kLimiterRelease and snaps to
// exactly 1 at the end.
//
// Transparent below its threshold: while the gain rests at 1 and no sample
// of a block lies beyond 16-bit full scale (above 32767 or below -32768),
// the block is left as it is, bit for bit, and nothing is multiplied. A
// sample that needs limiting is brought to kLimiterCeiling at most, a hair
// under full scale, so that a limited peak is never mistaken for a clipped
// one once the audio server has turned it into 16 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace desktop::voice {

// The threshold: samples (in 16-bit units) from -32768 to 32767 need no
// limiting.
inline constexpr float kLimiterThreshold = 32767.0f;
// Where a limited sample ends up at most: 0.999 of full scale (-0.01 dB).
inline constexpr float kLimiterCeiling = 32734.0f;
// The gain falls to what a peak needs within this many samples before it
// (1.3 ms at 48 kHz), or from the block's start when the peak comes sooner.
inline constexpr std::size_t kLimiterAttack = 64;
// Samples the gain stays down after the last sample that needed it (50 ms
// at 48 kHz).
inline constexpr std::uint32_t kLimiterHold = 2400;
// The release's time constant in samples (100 ms at 48 kHz).
inline constexpr float kLimiterRelease = 4800.0f;
// The longest block handled in one pass; longer ones go in several.
inline constexpr std::size_t kLimiterBlock = 256;

// The limiter's state between blocks; one per speaker stream, used by one
// thread at a time (the speaker callback).
class Limiter {
 public:
  // Limits `samples` (16-bit units, in the order they go out) in place:
  // afterwards none lies beyond kLimiterCeiling unless the block needed no
  // limiting at all (then it is as it was). Allocates nothing.
  void Process(std::span<float> samples);

  // The gain at the end of the last block: 1 at rest.
  float gain() const { return gain_; }

 private:
  void ProcessBlock(std::span<float> samples);

  float gain_ = 1.0f;
  std::uint32_t hold_left_ = 0;
};

}  // namespace desktop::voice
