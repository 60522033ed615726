#include "client/desktop/src/voice/resampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace desktop::voice {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs `converter` over `input`, one block per call, collecting the output.
std::vector<float> RunBlocks(Resampler& converter, const std::vector<float>& input) {
  std::vector<float> all;
  std::vector<float> out(converter.OutputFramesMax());
  for (std::size_t at = 0; at + converter.InputFramesNext() <= input.size(); at += converter.InputFramesNext()) {
    auto n = converter.Process(std::span(input).subspan(at), out);
    EXPECT_TRUE(n.ok());
    all.insert(all.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n.value()));
  }
  return all;
}

TEST(BuildResampler, RefusesRatiosThatAreNotAboveZeroAndNamesThem) {
  const struct {
    double ratio;
    const char* named;
  } cases[] = {
      {0.0, "0"},
      {-1.0, "-1"},
      {-0.25, "-0.25"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    auto built = build_resampler(c.ratio, 480);
    ASSERT_FALSE(built.ok());
    EXPECT_THAT(built.error(), HasSubstr(std::string("ratio ") + c.named));
  }
  EXPECT_TRUE(build_resampler(1e-3, 480).ok());
}

// The frame counts it announces are the ones it gives; the first call gives
// a few fewer (the fixed delay) and the long-run average is chunk × ratio.
TEST(Resampler, AnnouncedCountsHoldAndAverageChunkTimesRatio) {
  const struct {
    double ratio;
    std::size_t chunk;
  } cases[] = {
      {48000.0 / 44100.0, 441},  // microphone at 44.1 kHz
      {48000.0 / 22050.0, 220},
      {3.0, 160},                // microphone at 16 kHz
      {44100.0 / 48000.0, 480},  // speaker at 44.1 kHz
      {1.0, 480},
      {480.0, 1},                // microphone at 100 Hz
      {0.01, 7},
  };
  constexpr int kCalls = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " chunk " << c.chunk);
    Resampler converter = build_resampler(c.ratio, c.chunk).value();
    std::vector<float> in(c.chunk, 0.25f);
    std::vector<float> out(converter.OutputFramesMax());
    std::size_t total = 0;
    for (int call = 0; call < kCalls; ++call) {
      ASSERT_EQ(converter.InputFramesNext(), c.chunk);
      const std::size_t announced = converter.OutputFramesNext();
      ASSERT_LE(announced, converter.OutputFramesMax());
      auto given = converter.Process(in, out);
      ASSERT_TRUE(given.ok());
      ASSERT_EQ(given.value(), announced);
      if (call == 0 && c.ratio >= 0.5) {  // far below 1 the delay hides in rounding
        EXPECT_LT(static_cast<double>(given.value()), static_cast<double>(c.chunk) * c.ratio);
      }
      total += given.value();
    }
    // Two input frames of delay, at most one frame of rounding.
    double expected = (static_cast<double>(kCalls * c.chunk) - 2.0) * c.ratio;
    EXPECT_NEAR(static_cast<double>(total), expected, 1.0);
  }
}

// Lagrange cubics reproduce polynomials up to degree 3 exactly, so every
// output frame must lie on the input polynomial at position k / ratio: this
// pins the interpolation, the positions and the history across blocks.
TEST(Resampler, OutputLiesOnACubicInputAtItsPosition) {
  auto p = [](double t) { return 0.1 + 2e-3 * t - 3e-6 * t * t + 1e-9 * t * t * t; };
  for (double ratio : {48000.0 / 44100.0, 44100.0 / 48000.0, 3.0, 0.37}) {
    SCOPED_TRACE(ratio);
    Resampler converter = build_resampler(ratio, 97).value();
    std::vector<float> input(97 * 12);
    for (std::size_t n = 0; n < input.size(); ++n) input[n] = static_cast<float>(p(static_cast<double>(n)));
    std::vector<float> out = RunBlocks(converter, input);
    ASSERT_GT(out.size(), 900 * std::min(ratio, 1.0));
    for (std::size_t k = 0; k < out.size(); ++k) {
      double t = static_cast<double>(k) / ratio;
      if (t < 1.0) continue;  // the frame before the stream counts as 0
      ASSERT_NEAR(out[k], p(t), 2e-5) << "frame " << k;
    }
  }
}

TEST(Resampler, BlockBoundariesLeaveNoTrace) {
  std::vector<float> input(4800);
  for (std::size_t n = 0; n < input.size(); ++n) input[n] = static_cast<float>(std::sin(0.05 * n) * 0.8);
  Resampler small = build_resampler(44100.0 / 48000.0, 480).value();
  Resampler whole = build_resampler(44100.0 / 48000.0, 4800).value();
  EXPECT_EQ(RunBlocks(small, input), RunBlocks(whole, input));
}

TEST(Resampler, ProcessRefusesShortBuffersAndKeepsItsState) {
  Resampler converter = build_resampler(2.0, 10).value();
  std::vector<float> in(10, 0.5f), short_in(9, 0.5f);
  std::vector<float> out(converter.OutputFramesMax()), short_out(3);
  const std::size_t next = converter.OutputFramesNext();

  auto refused = converter.Process(short_in, out);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("9 frames given, 10 needed"));
  refused = converter.Process(in, short_out);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("3 frames given, " + std::to_string(next) + " needed"));

  EXPECT_EQ(converter.OutputFramesNext(), next);
  EXPECT_EQ(converter.Process(in, out).value(), next);
}

TEST(ResampleBlock, AShortBlockFailsWithBothCounts) {
  Resampler converter = build_resampler(44100.0 / 48000.0, 480).value();
  std::vector<std::int16_t> block(240, 100);
  auto result = resample_block(converter, block);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("resampler input buffer: "));
  EXPECT_THAT(result.error(), HasSubstr("240"));
  EXPECT_THAT(result.error(), HasSubstr("480"));
}

TEST(ResampleBlock, SamplesPastTheBlockSizeAreIgnored) {
  Resampler exact = build_resampler(48000.0 / 44100.0, 441).value();
  Resampler longer = build_resampler(48000.0 / 44100.0, 441).value();
  for (int call = 0; call < 3; ++call) {
    std::vector<std::int16_t> block(441);
    for (std::size_t n = 0; n < block.size(); ++n) block[n] = static_cast<std::int16_t>(n * 37 + call * 1000);
    std::vector<std::int16_t> padded = block;
    padded.resize(600, 32767);
    EXPECT_EQ(resample_block(exact, block).value(), resample_block(longer, padded).value());
  }
}

TEST(ResampleBlock, FullScaleIs32767BothWaysAndOvershootIsClamped) {
  // Ratio 1 gives the input back, two frames late; a ratio of 0.5 through a
  // full-scale step makes the cubic overshoot.
  Resampler copy = build_resampler(1.0, 6).value();
  std::vector<std::int16_t> block = {0, 32767, -32768, -32767, 0, 0};
  EXPECT_EQ(resample_block(copy, block).value(), (std::vector<std::int16_t>{0, 32767, -32767, -32767}));

  // A rising full-scale step at ratio 4: the cubic dips below -1.0 before
  // the step and rises above 1.0 after it; clamped, the output never leaves
  // -32767 ... 32767 and never runs backwards.
  Resampler fine = build_resampler(4.0, 8).value();
  std::vector<std::int16_t> step = {-32767, -32767, -32767, -32767, 32767, 32767, 32767, 32767};
  std::vector<std::int16_t> out = resample_block(fine, step).value();
  ASSERT_GT(out.size(), 20u);
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  EXPECT_EQ(out.front(), -32767);
  EXPECT_EQ(out.back(), 32767);
}

}  // namespace
}  // namespace desktop::voice
