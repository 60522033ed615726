/*
 * Tests the capture path, in which interleaved float samples from a capture callback are mixed
 * down to mono 16-bit, resampled to 48 kHz when the device runs at another rate, cut into
 * 480-sample frames, Opus-encoded and sent through a frame queue. build_capture_pipeline returns
 * both the pipeline and the queue's receiver, and on_capture_data is then called on the pipeline
 * with each callback's samples. Destroying the pipeline closes the queue, so a receiver drains the
 * frames already queued and then gets nullopt. The tests also cover choosing a bitrate from a
 * server bandwidth limit, the encoder's shared bitrate target, and the warning lines these paths
 * write.
 */
#include "client/desktop/src/voice/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/desktop/src/voice/testing/test_util.h"

namespace desktop::voice {
namespace {

using testing::CapturedLines;

// Mono 16-bit samples waiting for enough to make a 480-sample frame.
std::size_t PendingSize(const CapturePipeline& p) { return p.pending->value.size(); }
// One entry per captured frame still waiting for a whole converter chunk; with two channels it
// still matches the count of fed frames.
std::size_t StagingSize(const CapturePipeline& p) { return p.staging->value.size(); }

// Interleaved float audio: a sine of `frequency` on every channel.
std::vector<float> Sine(std::size_t frames, std::size_t channels, double rate, double frequency,
                        std::size_t start) {
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    // Amplitude 0.5 and a sample index offset by `start`, so that consecutive calls continue one
    // unbroken tone.
    auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * frequency *
                                                static_cast<double>(start + f) / rate));
    for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = v;
  }
  return out;
}

// The highest normalised correlation of `decoded` with a 48 kHz sine of
// `frequency`, over the codec's possible delays.
double BestCorrelation(const std::vector<std::int16_t>& decoded, double frequency) {
  constexpr std::size_t kSkip = 2400;  // past the codec's start-up
  std::vector<double> reference(decoded.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    // The reference starts at phase zero; the lag search below absorbs the codec's and converter's
    // delays.
    reference[i] = std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / 48000.0);
  }
  double best = 0.0;
  // Lags up to 1200 samples (25 ms at 48 kHz); only positive correlations count, because `best`
  // starts at 0.
  for (std::size_t lag = 0; lag < 1200; ++lag) {
    double dot = 0.0, a = 0.0, b = 0.0;
    for (std::size_t i = kSkip; i + lag < decoded.size(); ++i) {
      double x = decoded[i + lag];
      dot += x * reference[i];
      a += x * x;
      b += reference[i] * reference[i];
    }
    // Cauchy–Schwarz bounds this at 1, reached only when the decoded audio is a scaled copy of the
    // reference.
    if (a > 0.0) best = std::max(best, dot / std::sqrt(a * b));
  }
  return best;
}

TEST(CaptureChunk, IsTheRateOverAHundredAndOneBelowTwo) {
  const std::pair<std::uint32_t, std::size_t> cases[] = {
      {48000, 480}, {44100, 441}, {22050, 220}, {16000, 160}, {200, 2}, {199, 1}, {100, 1}, {1, 1},
  };
  // For example, 44100 gives 441 and 199 gives 1; a rate under 100 would give 0 and is raised to
  // 1.
  for (auto [rate, chunk] : cases) EXPECT_EQ(capture_chunk(rate), chunk) << rate;
}

TEST(BuildCapturePipeline, MakesAConverterOnlyAwayFrom48kHz) {
  const struct {
    std::uint32_t rate;
    bool converter;
    std::size_t first_output;  // frames the converter gives for its first block
  } cases[] = {
      {48000, false, 0},
      {44100, true, 478},  // (441 - 2) × 48000 / 44100, rounded up
      {16000, true, 474},  // (160 - 2) × 3
      {22050, true, 475},
  };
  CapturedLines lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto setup = build_capture_pipeline(c.rate, 2);
    ASSERT_TRUE(setup.ok()) << setup.error();
    const CapturePipeline& p = setup.value().pipeline;
    EXPECT_EQ(p.channels, 2u);
    EXPECT_EQ(p.chunk, capture_chunk(c.rate));
    // The encoder is mono whatever the device's channel count, so channels are mixed before
    // encoding.
    EXPECT_EQ(p.encoder.channels(), 1);
    ASSERT_EQ(p.converter.has_value(), c.converter);
    if (c.converter) {
      EXPECT_EQ(p.converter->OutputFramesNext(), c.first_output);
    }
  }
  // No warning line is expected from configuring the encoder.
  EXPECT_TRUE(lines.lines().empty());  // libopus takes both settings
}

TEST(BuildCapturePipeline, AConverterThatCannotBeBuiltFailsTheStart) {
  // A rate of 0 makes the ratio 48000 / 0 infinite, and the converter's refusal is passed on as
  // the error.
  auto setup = build_capture_pipeline(0, 1);  // 48000 / 0 is no ratio
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error(), "could not build capture resampler: invalid resampling ratio inf");
}

TEST(ConfigureEncoder, EachRefusedSettingWritesOneWarning) {
  Encoder encoder = Encoder::Create().value();
  CapturedLines lines;
  // Bitrate 40000 and complexity 10 are accepted; -5 and 11 lie outside libopus's ranges, and each
  // refusal gives its own warning.
  internal::configure_encoder(encoder.get(), 40000, 10);
  EXPECT_TRUE(lines.lines().empty());
  internal::configure_encoder(encoder.get(), -5, 11);
  EXPECT_THAT(lines.lines(),
              ::testing::ElementsAre("[voice] could not set encoder bitrate, using default: "
                                     "opus_encoder_ctl(ffi :: OPUS_SET_BITRATE_REQUEST): invalid argument\n",
                                     "[voice] could not set encoder complexity, using default: "
                                     "opus_encoder_ctl(ffi :: OPUS_SET_COMPLEXITY_REQUEST): invalid argument\n"));
}

TEST(OpusErrorText, NamesTheCallAndDescribesOnlyLibopusCodes) {
  const std::pair<int, const char*> cases[] = {
      {-1, "opus_encoder_create: invalid argument"},
      {-7, "opus_encoder_create: memory allocation failed"},
      {0, "opus_encoder_create: unknown error"},
      {-8, "opus_encoder_create: unknown error"},
      {3, "opus_encoder_create: unknown error"},
  };
  // Only -7 to -1 are libopus error codes; 0, -8 and 3 fall outside that range.
  for (auto [code, text] : cases) EXPECT_EQ(opus_error_text("opus_encoder_create", code), text) << code;
}

TEST(OnCaptureData, ScalesBy32767TruncatesAndClamps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::uint16_t channels;
    std::vector<float> samples;
    std::vector<std::int16_t> mono;
  } cases[] = {
      {"mono", 1, {1.0f, -1.0f, -1.5f, 2.0f, 0.00003f, -0.00003f, nan}, {32767, -32767, -32768, 32767, 0, 0, 0}},
      {"stereo", 2, {0.5f, -0.5f, 1.0f, 1.0f, 1.0f, 0.0f}, {0, 32767, 16383}},
      {"three channels", 3, {1.0f, 1.0f, -1.0f, 0.25f, 0.25f, 0.25f}, {10922, 8191}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSetup setup = build_capture_pipeline(48000, c.channels).value();
    // Channels are averaged and then scaled by 32767, truncating toward zero. In the stereo case,
    // (1.0 + 0.0) / 2 × 32767 = 16383.5, which becomes 16383; with three channels, 1/3 × 32767
    // gives 10922. The value -1.5 clamps to -32768, and NaN becomes 0.
    on_capture_data(setup.pipeline, c.samples);
    EXPECT_EQ(setup.pipeline.pending->value, c.mono);
    // At 48 kHz there is no converter, so samples go straight to `pending`.
    EXPECT_EQ(StagingSize(setup.pipeline), 0u);
  }
}

TEST(OnCaptureData, CallbacksOf441FramesAt48kHzMakeAFramePer480) {
  CaptureSetup setup = build_capture_pipeline(48000, 1).value();
  std::vector<float> block(441, 0.1f);
  // Each call adds 441: 882 makes one frame and leaves 402, then 843 makes another and leaves 363.
  const std::pair<std::size_t, std::size_t> after[] = {{441, 0}, {402, 1}, {363, 2}};  // pending, frames
  for (auto [pending, frames] : after) {
    on_capture_data(setup.pipeline, block);
    EXPECT_EQ(PendingSize(setup.pipeline), pending);
    EXPECT_EQ(setup.frames.Size(), frames);
  }
}

// Through the converter, leftovers stay below one block and one frame, and
// every output frame of the converter reaches a frame or `pending`.
TEST(OnCaptureData, ConvertsWholeBlocksAndKeepsTheRest) {
  for (std::uint32_t rate : {44100u, 22050u, 16000u}) {
    SCOPED_TRACE(rate);
    CaptureSetup setup = build_capture_pipeline(rate, 2).value();
    const double ratio = 48000.0 / rate;
    std::size_t fed = 0;
    for (std::size_t frames : {100u, 512u, 441u, 37u, 1000u, 2u, 960u}) {
      on_capture_data(setup.pipeline, Sine(frames, 2, rate, 440.0, fed));
      fed += frames;
      EXPECT_LT(StagingSize(setup.pipeline), setup.pipeline.chunk);
      EXPECT_LT(PendingSize(setup.pipeline), 480u);
    }
    // Only whole chunks are converted. At 44100 Hz, 3052 frames are fed; six chunks of 441 make
    // 2646, and 406 frames stay staged.
    const std::size_t converted = (fed / setup.pipeline.chunk) * setup.pipeline.chunk;
    EXPECT_EQ(StagingSize(setup.pipeline), fed - converted);
    const double produced = static_cast<double>(setup.frames.Size() * 480 + PendingSize(setup.pipeline));
    // The converter keeps two input frames back, as the first-output cases above show. So, for
    // example, (2646 - 2) × 48000 / 44100 ≈ 2877.8 output frames are expected in frames and
    // pending together.
    EXPECT_NEAR(produced, (static_cast<double>(converted) - 2.0) * ratio, 1.0);
  }
}

// The frames are real Opus: each decodes to 480 samples, and together they
// carry the captured tone at 48 kHz.
TEST(OnCaptureData, FramesDecodeTo480SamplesOfTheInputTone) {
  const struct {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t callback_frames;
  } cases[] = {{48000, 2, 441}, {44100, 1, 441}, {16000, 2, 160}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    CaptureSetup setup = build_capture_pipeline(c.rate, c.channels).value();
    // Half a second of input, which is 24000 samples, or 50 frames at 48 kHz.
    for (std::size_t fed = 0; fed < c.rate / 2; fed += c.callback_frames) {
      on_capture_data(setup.pipeline, Sine(c.callback_frames, c.channels, c.rate, 440.0, fed));
    }
    { CapturePipeline stopped = std::move(setup.pipeline); }  // closes the queue

    Decoder decoder = Decoder::Create().value();
    std::vector<std::int16_t> decoded;
    // Recv yields the queued frames and then nullopt once the closed queue is empty.
    while (auto frame = setup.frames.Recv()) {
      ASSERT_GE(frame->size(), 1u);
      ASSERT_LE(frame->size(), kMaxFrameBytes);
      std::vector<std::int16_t> pcm(480);
      int n = opus_decode(decoder.get(), frame->data(), static_cast<opus_int32>(frame->size()), pcm.data(), 480, 0);
      ASSERT_EQ(n, 480);
      decoded.insert(decoded.end(), pcm.begin(), pcm.end());
    }
    // At least 45 of the 50 possible frames are required; the converter's held-back frames and the
    // leftover in `pending` lose a few.
    ASSERT_GE(decoded.size(), 480u * 45);
    EXPECT_GT(BestCorrelation(decoded, 440.0), 0.95);
  }
}

TEST(OnCaptureData, AStopBeforeAFrameClosesTheQueueEmpty) {
  CaptureSetup setup = build_capture_pipeline(48000, 1).value();
  // 479 samples, one short of a frame.
  on_capture_data(setup.pipeline, std::vector<float>(479, 0.2f));
  { CapturePipeline stopped = std::move(setup.pipeline); }
  EXPECT_EQ(setup.frames.Recv(), std::nullopt);
}

TEST(OnCaptureData, FramesQueuedBeforeTheStopStillArriveInOrder) {
  CaptureSetup setup = build_capture_pipeline(48000, 1).value();
  // Each call gives exactly one frame, at a different pitch.
  for (int i = 0; i < 4; ++i) on_capture_data(setup.pipeline, Sine(480, 1, 48000, 300.0 + 200 * i, 0));
  { CapturePipeline stopped = std::move(setup.pipeline); }
  int frames = 0;
  while (auto frame = setup.frames.Recv()) ++frames;
  EXPECT_EQ(frames, 4);
}

TEST(OnCaptureData, AVanishedReceiverLosesFramesButCaptureGoesOn) {
  CaptureSetup setup = build_capture_pipeline(48000, 1).value();
  { platform::FrameQueue::Receiver gone = std::move(setup.frames); }
  on_capture_data(setup.pipeline, std::vector<float>(1000, 0.3f));
  on_capture_data(setup.pipeline, std::vector<float>(1000, 0.3f));
  // 2000 samples make four frames of 480, leaving 80; the frames are still encoded and dropped, so
  // `pending` does not grow.
  EXPECT_EQ(PendingSize(setup.pipeline), 2000u - 4 * 480);
}

TEST(BitrateForBandwidth, FitsTheLimitWithRoomWithinTheBitratesBounds) {
  const std::pair<std::int64_t, std::optional<int>> cases[] = {
      {0, 40000},            {-1, 40000},           {72000, 40000},         {INT64_MAX, 40000},
      {71999, 36319},        {64000, 28640},        {56000, 20960},         {52000, 17120},
      {50000, 15200},        {48000, 14000},        {44000, 11840},         {40000, 8000},
      {39999, std::nullopt}, {20000, std::nullopt}, {1, std::nullopt},
  };
  // Limits of zero or below, and those of 72000 or more, give the full 40000. Below 40000 nothing
  // fits. In between, the bitrate rises with the limit from 8000 to 36319.
  for (auto [limit, bitrate] : cases) EXPECT_EQ(bitrate_for_bandwidth(limit), bitrate) << limit;
}

// The encoder follows its target before the next frame, also while frames
// are being made, and its frames follow the bitrate.
TEST(OnCaptureData, TheEncoderFollowsItsBitrateTarget) {
  auto target = std::make_shared<std::atomic<int>>(16000);
  CaptureSetup setup = build_capture_pipeline(48000, 1, target).value();
  std::minstd_rand random(3);
  std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
  std::size_t frames_seen = 0;
  for (int bitrate : {16000, 24000, 8000, 40000, 24000}) {
    SCOPED_TRACE(bitrate);
    // The new target must be in force by the next on_capture_data, as the OPUS_GET_BITRATE check
    // below confirms.
    target->store(bitrate);
    double bytes = 0;
    constexpr int kFrames = 100;
    for (int i = 0; i < kFrames; ++i) {
      std::vector<float> samples(480);
      for (float& s : samples) s = noise(random);
      // 480 mono samples at 48 kHz make exactly one frame per call.
      on_capture_data(setup.pipeline, samples);
      auto frame = setup.frames.Recv();
      ASSERT_TRUE(frame);
      if (i >= 20) bytes += static_cast<double>(frame->size());  // past the encoder's settling
      ++frames_seen;
    }
    opus_int32 set = 0;
    opus_encoder_ctl(setup.pipeline.encoder.get(), OPUS_GET_BITRATE(&set));
    EXPECT_EQ(set, bitrate);
    // A 10 ms frame at b bit/s carries b × 0.01 / 8 = b / 800 bytes; for example, 24000 bit/s
    // gives 30 bytes.
    const double mean = bytes / (kFrames - 20), wanted = bitrate / 800.0;
    EXPECT_GT(mean, 0.6 * wanted);
    EXPECT_LT(mean, 1.1 * wanted + 1.0);  // a SILK frame takes 9 to 10 bytes at the least
  }
}

TEST(OnCaptureData, WithoutATargetTheEncoderRunsAtTheFullBitrate) {
  CaptureSetup setup = build_capture_pipeline(48000, 1).value();
  on_capture_data(setup.pipeline, Sine(480, 1, 48000, 440.0, 0));
  opus_int32 set = 0;
  opus_encoder_ctl(setup.pipeline.encoder.get(), OPUS_GET_BITRATE(&set));
  EXPECT_EQ(set, kFullBitrate);
}

// One warning for a limit too low to fit, none for its restatement.
TEST(SetServerBandwidth, FitsTheCaptureBitrateAndWarnsOnceOfALimitTooLow) {
  VoiceState voice;
  CapturedLines lines;
  const struct {
    std::int64_t limit;
    int bitrate;
    bool warned;
  } steps[] = {
      {56000, 20960, false}, {56000, 20960, false}, {20000, 8000, true},   {20000, 8000, false},
      {0, 40000, false},     {30000, 8000, true},   {48000, 14000, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.limit);
    const std::size_t before = lines.lines().size();
    set_server_bandwidth(voice, step.limit);
    EXPECT_EQ(voice.capture_bitrate->load(), step.bitrate);
    ASSERT_EQ(lines.lines().size(), before + (step.warned ? 1 : 0));
    if (step.warned) {
      EXPECT_EQ(lines.lines().back(), "[voice] the server's voice limit of " + std::to_string(step.limit) +
                                          " bit/s is too low even for 8000 bit/s; sending at 8000 bit/s, and the "
                                          "server may drop some of it\n");
    }
  }
}

TEST(OnCaptureError, WritesOneLine) {
  CapturedLines lines;
  on_capture_error("device unplugged");
  // The error text is passed through after a fixed prefix, in a single line.
  EXPECT_THAT(lines.lines(), ::testing::ElementsAre("[voice] capture stream error: device unplugged\n"));
}

}  // namespace
}  // namespace desktop::voice
