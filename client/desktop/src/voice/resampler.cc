/*
 * Converts one channel of float audio between sample rates by cubic interpolation, taking a fixed
 * block of input frames per call. Process joins the three saved history frames with the new block
 * in window_, computes each due output frame at its position k / ratio, then saves the block's
 * last three frames as history. BaseIndex and ProducibleWith decide which frames are due, and
 * OutputFramesNext uses the same count that Process writes. resample_block wraps Process for
 * 16-bit samples.
 */
#include "client/desktop/src/voice/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace desktop::voice {
namespace {

// Shared by both Process failures.
std::string counts_text(std::size_t given, std::size_t needed) {
  return std::to_string(given) + " frames given, " + std::to_string(needed) + " needed";
}

// Lagrange cubic through p[-1], p[0], p[1], p[2], evaluated at p[0] + f.
float cubic(const float* p, double f) {
  // At f = 0 the weights are 0, 1, 0, 0, and at f = 1 they are 0, 0, 1, 0, so the curve passes
  // through p[0] and p[1].
  double a = -f * (f - 1.0) * (f - 2.0) / 6.0;
  double b = (f + 1.0) * (f - 1.0) * (f - 2.0) / 2.0;
  double c = -(f + 1.0) * f * (f - 2.0) / 2.0;
  double d = (f + 1.0) * f * (f - 1.0) / 6.0;
  return static_cast<float>(a * p[-1] + b * p[0] + c * p[1] + d * p[2]);
}

std::int16_t to_sample(float y) {
  // std::clamp passes NaN through unchanged, so it is mapped to 0 before the cast; clamped values
  // are truncated, so 0.5 gives 16383.
  if (std::isnan(y)) return 0;
  return static_cast<std::int16_t>(std::clamp(y, -1.0f, 1.0f) * 32767.0f);
}

}  // namespace

// max_out_ covers ceil(chunk × ratio) plus two for rounding; ratio 2 with chunk 10 gives 22.
Resampler::Resampler(double ratio, std::size_t chunk)
    : ratio_(ratio),
      chunk_(chunk),
      max_out_(static_cast<std::size_t>(std::ceil(static_cast<double>(chunk) * ratio)) + 2),
      window_(history_.size() + chunk) {}

std::int64_t Resampler::BaseIndex(std::uint64_t k) const {
  // Ratio 2 and k = 5 give 2.
  return static_cast<std::int64_t>(std::floor(static_cast<double>(k) / ratio_));
}

std::uint64_t Resampler::ProducibleWith(std::uint64_t consumed) const {
  // Frame k needs input up to BaseIndex(k) + 2, so BaseIndex(k) <= consumed - 3.
  if (consumed < 3) return 0;
  const auto last = static_cast<std::int64_t>(consumed) - 3;
  // Ratio 2 with 10 frames consumed: last = 7, and the estimate is ceil(8 × 2) = 16. BaseIndex(15)
  // = 7 keeps it and BaseIndex(16) = 8 stops the loop, so frames 0 to 15 are due.
  auto count = static_cast<std::uint64_t>(std::ceil(static_cast<double>(consumed - 2) * ratio_));
  // The estimate is off by at most one either way after rounding.
  while (count > 0 && BaseIndex(count - 1) > last) --count;
  while (BaseIndex(count) <= last) ++count;
  return count;
}

std::size_t Resampler::OutputFramesNext() const {
  return static_cast<std::size_t>(ProducibleWith(consumed_ + chunk_) - produced_);
}

platform::Result<std::size_t> Resampler::Process(std::span<const float> in, std::span<float> out) {
  // Both checks run before any state changes, so a refused call can be retried.
  if (in.size() < chunk_) return platform::Fail("input buffer too short: " + counts_text(in.size(), chunk_));
  const std::size_t count = OutputFramesNext();
  if (out.size() < count) return platform::Fail("output buffer too short: " + counts_text(out.size(), count));

  // first is consumed_ − 3, which is negative at the start, so the zero history stands for frames
  // before the stream.
  std::copy(history_.begin(), history_.end(), window_.begin());
  std::copy_n(in.begin(), chunk_, window_.begin() + history_.size());
  // window_[j] holds input frame first + j.
  const auto first = static_cast<std::int64_t>(consumed_) - static_cast<std::int64_t>(history_.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t k = produced_ + i;
    const double position = static_cast<double>(k) / ratio_;
    const std::int64_t base = BaseIndex(k);
    // Frame k was not due last call, so base ≥ consumed_ − 2 and p[-1] stays inside window_.
    // ProducibleWith keeps base + 2 inside the new block.
    out[i] = cubic(window_.data() + (base - first), position - static_cast<double>(base));
  }
  std::copy(window_.end() - history_.size(), window_.end(), history_.begin());
  consumed_ += chunk_;
  produced_ += count;
  return count;
}

platform::Result<Resampler> build_resampler(double ratio, std::size_t chunk) {
  // The negated test also rejects NaN, since every comparison with NaN is false.
  if (!(ratio > 0.0) || !std::isfinite(ratio)) {
    char text[64];
    std::snprintf(text, sizeof text, "invalid resampling ratio %g", ratio);
    return platform::Fail(text);
  }
  return Resampler(ratio, chunk);
}

platform::Result<std::vector<std::int16_t>> resample_block(Resampler& converter,
                                                           std::span<const std::int16_t> block) {
  const std::size_t needed = converter.InputFramesNext();
  if (block.size() < needed) {
    return platform::Fail("resampler input buffer: " + std::to_string(block.size()) + " samples given, " +
                          std::to_string(needed) + " needed");
  }
  // Only the first needed samples are read. Because of the 32767 divisor, −32768 lands just below
  // −1 and comes back as −32767.
  std::vector<float> in(needed);
  std::transform(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(needed), in.begin(),
                 [](std::int16_t s) { return static_cast<float>(s) / 32767.0f; });
  std::vector<float> out(converter.OutputFramesMax(), 0.0f);
  auto produced = converter.Process(in, out);
  if (!produced.ok()) return platform::Fail("resample failed: " + produced.error());
  // out holds OutputFramesMax frames, but only the count Process returned is converted.
  std::vector<std::int16_t> samples(produced.value());
  std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(samples.size()), samples.begin(),
                 to_sample);
  return samples;
}

}  // namespace desktop::voice
