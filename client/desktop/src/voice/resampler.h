// The voice engine's sample-rate converter: one channel, a fixed ratio,
// cubic interpolation through the 4 input points around each output point.
// Each call takes exactly `chunk` input frames and returns however many
// output frames the ratio yields so far, so the count differs from call to
// call. It turns microphone audio into 48000 Hz and received audio into the
// speaker's rate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "client/desktop/src/platform/result.h"

namespace desktop::voice {

// Output frame k stands at input position k / ratio, counted from the first
// input frame, and is the cubic through the input frames around it (frames
// before the first count as 0). It is given out once the input frame two
// past its position has arrived: that is the converter's fixed delay, so the
// first call gives a few frames fewer than chunk × ratio and later calls give
// chunk × ratio on average. History is kept between calls, so consecutive
// blocks form one continuous signal.
class Resampler {
 public:
  // Frames the next Process call consumes: always `chunk`.
  std::size_t InputFramesNext() const { return chunk_; }
  // The most frames any one call can give.
  std::size_t OutputFramesMax() const { return max_out_; }
  // The frames the next call will give.
  std::size_t OutputFramesNext() const;

  // Consumes the first InputFramesNext() frames of `in` and writes
  // OutputFramesNext() frames to the front of `out`; returns that count.
  // Fails, changing nothing, when `in` or `out` is too short.
  platform::Result<std::size_t> Process(std::span<const float> in, std::span<float> out);

 private:
  friend platform::Result<Resampler> build_resampler(double ratio, std::size_t chunk);
  Resampler(double ratio, std::size_t chunk);

  // How many output frames can be given once `consumed` input frames exist.
  std::uint64_t ProducibleWith(std::uint64_t consumed) const;
  // The input frame at or before output frame k's position.
  std::int64_t BaseIndex(std::uint64_t k) const;

  double ratio_;
  std::size_t chunk_;
  std::size_t max_out_;
  std::uint64_t consumed_ = 0;  // input frames taken so far
  std::uint64_t produced_ = 0;  // output frames given so far
  // The last three input frames; zeros before the stream begins.
  std::array<float, 3> history_{};
  std::vector<float> window_;  // history followed by the current block
};

// A converter with `ratio` = output rate / input rate, fixed for its life, and
// input blocks of `chunk` frames (at least 1). Fails for a ratio that is not
// above 0 (or not a finite number) with a text naming it. chunk × ratio is
// the size of one call's output and must fit in memory.
platform::Result<Resampler> build_resampler(double ratio, std::size_t chunk);

// Converts one block of 16-bit samples: each sample is divided by 32767.0,
// the first InputFramesNext() of them are converted, and every output value
// is clamped to -1.0 ... 1.0, multiplied by 32767 and truncated toward zero
// (NaN gives 0). A block shorter than the converter's input size fails with
// "resampler input buffer: " and the two counts; samples past that size are
// ignored; a failure of the converter reads "resample failed: " + its text.
platform::Result<std::vector<std::int16_t>> resample_block(Resampler& converter,
                                                           std::span<const std::int16_t> block);

}  // namespace desktop::voice
