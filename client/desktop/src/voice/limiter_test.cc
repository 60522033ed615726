#include "client/desktop/src/voice/limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace desktop::voice {
namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kCallback = 480;  // one 10 ms speaker callback

// `seconds` of a sum of sines, sample i of the whole signal at `start`.
std::vector<float> Sines(const std::vector<std::pair<double, double>>& tones, double seconds, std::size_t start = 0) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    double s = 0.0;
    for (auto [frequency, amplitude] : tones) {
      s += amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(start + i) / kRate);
    }
    out[i] = static_cast<float>(std::trunc(s));
  }
  return out;
}

// Passes `signal` through `limiter` in callback-sized blocks, in place.
void Feed(Limiter& limiter, std::vector<float>& signal) {
  for (std::size_t at = 0; at < signal.size(); at += kCallback) {
    limiter.Process(std::span(signal).subspan(at, std::min(kCallback, signal.size() - at)));
  }
}

float Peak(std::span<const float> s) {
  float peak = 0.0f;
  for (float x : s) peak = std::max(peak, std::fabs(x));
  return peak;
}

TEST(Limiter, WithinSixteenBitsTheMixPassesBitForBit) {
  const struct {
    const char* name;
    std::vector<float> block;
  } cases[] = {
      {"full scale both ways", {32767.0f, -32768.0f, 0.0f, 1.0f, -1.0f}},
      {"a loud tone", Sines({{440.0, 32767.0}}, 0.5)},
      {"two tones summing to full scale", Sines({{300.0, 20000.0}, {470.0, 12767.0}}, 0.5)},
      {"an odd length", std::vector<float>(1001, -32768.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limiter limiter;
    std::vector<float> out = c.block;
    Feed(limiter, out);
    EXPECT_EQ(out, c.block);
    EXPECT_EQ(limiter.gain(), 1.0f);
  }
}

// Four talkers at full scale at once, fed in callbacks of several sizes:
// nothing beyond the ceiling, and the mix stays loud rather than ducking
// far below it.
TEST(Limiter, FourFullScaleTalkersStayWithinFullScale) {
  for (std::size_t block : {std::size_t{1}, std::size_t{96}, kCallback, std::size_t{1024}}) {
    SCOPED_TRACE(block);
    std::vector<float> mix = Sines({{220.0, 32767.0}, {277.0, 32767.0}, {330.0, 32767.0}, {415.0, 32767.0}}, 2.0);
    ASSERT_GT(Peak(mix), 100000.0f);
    Limiter limiter;
    for (std::size_t at = 0; at < mix.size(); at += block) {
      limiter.Process(std::span(mix).subspan(at, std::min(block, mix.size() - at)));
    }
    EXPECT_LE(Peak(mix), kLimiterCeiling * 1.00001f);
    EXPECT_GT(Peak(std::span(mix).subspan(mix.size() / 2)), 0.9f * kLimiterCeiling);
  }
}

// The look-ahead: a single peak in the middle of a block is met by a gain
// that has already fallen along the attack ramp, so the sample before it is
// turned down too, and the peak lands on the ceiling.
TEST(Limiter, TheGainFallsAheadOfAPeak) {
  std::vector<float> block(200, 10000.0f);
  block[150] = 65468.0f;  // needs half
  Limiter limiter;
  limiter.Process(block);
  EXPECT_EQ(block[0], 10000.0f) << "more than an attack's length ahead";
  EXPECT_NEAR(block[150], kLimiterCeiling, 0.01f);
  EXPECT_NEAR(block[149], 10000.0f * (0.5f + 1.0f / kLimiterAttack), 0.5f);
  EXPECT_LT(block[150 - kLimiterAttack / 4], 9000.0f);
  EXPECT_FLOAT_EQ(block[151], 5000.0f) << "held after the peak";
}

// One talker alone, too loud (a turned-up voice): a steady tone gets a
// steady gain, no ripple from peak to peak and no slow swell (pumping).
TEST(Limiter, ASteadyLoudToneGetsASteadyGain) {
  for (double frequency : {90.0, 440.0}) {
    SCOPED_TRACE(frequency);
    std::vector<float> tone = Sines({{frequency, 80000.0}}, 2.0);
    Limiter limiter;
    Feed(limiter, tone);
    float lowest = kLimiterCeiling, highest = 0.0f;
    for (std::size_t at = 4800; at + 2400 <= tone.size(); at += 2400) {  // 50 ms windows after the first 100 ms
      const float peak = Peak(std::span(tone).subspan(at, 2400));
      lowest = std::min(lowest, peak);
      highest = std::max(highest, peak);
    }
    EXPECT_LE(highest, kLimiterCeiling * 1.00001f);
    EXPECT_LT(20.0 * std::log10(highest / lowest), 0.05) << lowest << " to " << highest;
  }
}

// After four loud talkers stop, the one left (well within full scale) comes
// back up smoothly, never turned down again, and within a second and a half
// is played bit for bit.
TEST(Limiter, AfterALoudMixTheGainReturnsSmoothlyToRest) {
  Limiter limiter;
  std::vector<float> loud = Sines({{220.0, 32767.0}, {277.0, 32767.0}, {330.0, 32767.0}, {415.0, 32767.0}}, 1.0);
  Feed(limiter, loud);
  ASSERT_LT(limiter.gain(), 0.5f);
  const std::vector<float> alone = Sines({{220.0, 16000.0}}, 1.5, loud.size());
  std::vector<float> out = alone;
  float gain = limiter.gain();
  for (std::size_t at = 0; at < out.size(); at += kCallback) {
    limiter.Process(std::span(out).subspan(at, kCallback));
    ASSERT_GE(limiter.gain(), gain) << "turned down again at sample " << at;
    gain = limiter.gain();
  }
  EXPECT_EQ(limiter.gain(), 1.0f);
  const std::size_t last = out.size() - 4800;
  EXPECT_TRUE(std::equal(out.begin() + last, out.end(), alone.begin() + last));
}

}  // namespace
}  // namespace desktop::voice
