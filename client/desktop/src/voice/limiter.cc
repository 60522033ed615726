#include "client/desktop/src/voice/limiter.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace desktop::voice {
namespace {

constexpr float kAttackStep = 1.0f / static_cast<float>(kLimiterAttack);
constexpr float kReleaseStep = 1.0f / kLimiterRelease;
// Closer to 1 than this, the release ends at exactly 1 (a step of
// -0.009 dB), so that the mix is bit for bit again; nearer, a float step
// of the release would be lost to rounding.
constexpr float kRestBelow = 1e-3f;
// A sample that needs nearly the gain in force (within 1 dB) keeps it held:
// a steady loud sound, whose peaks differ a little from period to period,
// keeps one gain instead of a release and a fall at every period.
constexpr float kHoldBand = 1.122f;

bool beyond_threshold(float x) { return x > kLimiterThreshold || x < -kLimiterThreshold - 1.0f; }

// The gain that brings `x` to the ceiling, 1 when it needs none.
float needed_gain(float x) { return beyond_threshold(x) ? kLimiterCeiling / std::fabs(x) : 1.0f; }

}  // namespace

void Limiter::Process(std::span<float> samples) {
  for (std::size_t first = 0; first < samples.size(); first += kLimiterBlock) {
    ProcessBlock(samples.subspan(first, std::min(kLimiterBlock, samples.size() - first)));
  }
}

void Limiter::ProcessBlock(std::span<float> samples) {
  if (gain_ == 1.0f && std::none_of(samples.begin(), samples.end(), beyond_threshold)) return;  // at rest

  // Backwards: the most each sample's gain may be so that every later peak
  // in the block is reached along the attack ramp.
  std::array<float, kLimiterBlock> allowed;
  float next = 1.0f;
  for (std::size_t i = samples.size(); i-- > 0;)
    next = allowed[i] = std::min(needed_gain(samples[i]), next + kAttackStep);

  // Forwards: fall at once to what is allowed, hold, then release.
  float gain = gain_;
  std::uint32_t hold = hold_left_;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (allowed[i] < gain) {
      gain = allowed[i];
      hold = kLimiterHold;
    } else if (beyond_threshold(samples[i]) && needed_gain(samples[i]) < gain * kHoldBand) {
      hold = kLimiterHold;
    } else if (hold > 0) {
      --hold;
    } else if (gain < 1.0f) {
      gain += (1.0f - gain) * kReleaseStep;
      if (1.0f - gain < kRestBelow) gain = 1.0f;
      gain = std::min(gain, allowed[i]);
    }
    samples[i] *= gain;
  }
  gain_ = gain;
  hold_left_ = hold;
}

}  // namespace desktop::voice
