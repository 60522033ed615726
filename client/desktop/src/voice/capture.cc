#include "client/desktop/src/voice/capture.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>

#include "client/desktop/src/platform/diagnostics.h"

namespace desktop::voice {
namespace {

constexpr int kComplexity = 10;
// Voice packets a second, and bits in a byte: a limit of L bit/s allows
// L / kPacketBits bytes per packet.
constexpr std::int64_t kPacketBits = 100 * 8;
// How a limit is spent, per packet. What the server counts beside the Opus
// bytes, measured against murmurd: IPv4 20, UDP 8, the cipher's 4, the
// header byte, 2 of sequence number and 1 of length.
constexpr std::int64_t kPacketOverhead = 36;
// A share of the limit kept free for packets that the sender's timing
// bunches together, and for the longer sequence numbers of long calls.
constexpr std::int64_t kSparePercent = 4;
// Over the fullest 3.6 s of speech libopus's frames exceed the bitrate's
// average by up to 5 bytes in its hybrid and full-band modes, which it keeps
// down to 15000 bit/s after higher bitrates; by up to 2 at kNarrowBitrate
// and below.
constexpr std::int64_t kVbrHeadroom = 5;
constexpr std::int64_t kNarrowVbrHeadroom = 2;
constexpr std::int64_t kNarrowBitrate = 14000;

// Sets the encoder to a bitrate that another thread changed. A refusal
// keeps the last one; every value set here lies in libopus's range.
void follow_bitrate(CapturePipeline& pipeline) {
  if (pipeline.bitrate_target == nullptr) return;
  const int wanted = pipeline.bitrate_target->load(std::memory_order_relaxed);
  if (wanted == pipeline.bitrate) return;
  (void)opus_encoder_ctl(pipeline.encoder.get(), OPUS_SET_BITRATE(wanted));
  pipeline.bitrate = wanted;
}

// Appends the mono samples of `samples` to `staging`.
void down_mix(std::span<const float> samples, std::size_t channels, std::vector<std::int16_t>& staging) {
  if (channels == 1) {
    for (float s : samples) staging.push_back(internal::to_pcm16(s * 32767.0f));
    return;
  }
  const std::size_t frames = samples.size() / channels;
  const auto divisor = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
    staging.push_back(internal::to_pcm16(sum / divisor * 32767.0f));
  }
}

// Converts whole blocks of `staging` into `pending`; the rest stays.
void convert_blocks(Resampler& converter, std::size_t chunk, std::vector<std::int16_t>& staging,
                    std::vector<std::int16_t>& pending) {
  std::size_t taken = 0;
  for (; staging.size() - taken >= chunk; taken += chunk) {
    auto converted = resample_block(converter, std::span(staging).subspan(taken, chunk));
    if (!converted.ok()) {
      platform::write_line("[voice] capture resample failed, dropping chunk: " + converted.error());
      continue;
    }
    pending.insert(pending.end(), converted.value().begin(), converted.value().end());
  }
  staging.erase(staging.begin(), staging.begin() + static_cast<std::ptrdiff_t>(taken));
}

// Encodes one frame and sends it; an empty item ahead marks the last of a
// burst.
void encode_and_send(CapturePipeline& pipeline, const std::int16_t* pcm, bool last) {
  // On the stack: a queued frame then holds only its own bytes, not 4000.
  std::uint8_t buffer[kMaxFrameBytes] = {};
  opus_int32 n = opus_encode(pipeline.encoder.get(), pcm, kFrameSamples / pipeline.encoder.channels(), buffer,
                             static_cast<opus_int32>(kMaxFrameBytes));
  if (n < 0) return;  // this frame is lost
  if (last) pipeline.sender.Send({});
  pipeline.sender.Send(std::vector<std::uint8_t>(buffer, buffer + n));  // a vanished receiver drops it
}

// Sends what the gate lets out of one frame.
void gate_frame(CapturePipeline& pipeline, const std::int16_t* pcm) {
  TransmitGate& gate = *pipeline.gate;
  const TransmitGate::Decision decision = gate.Decide(std::span(pcm, kFrameSamples));
  if (decision.cut) {
    static constexpr std::int16_t kSilence[kFrameSamples] = {};
    encode_and_send(pipeline, kSilence, true);
  }
  if (!decision.send) return;
  if (decision.restart) (void)opus_encoder_ctl(pipeline.encoder.get(), OPUS_RESET_STATE);
  for (std::size_t i = 0; i < decision.preroll; ++i) encode_and_send(pipeline, gate.PreRoll(i).data(), false);
  encode_and_send(pipeline, pcm, decision.last);
}

// Encodes and sends every whole frame of `pending`; the rest stays.
void encode_frames(CapturePipeline& pipeline, std::vector<std::int16_t>& pending) {
  std::size_t taken = 0;
  for (; pending.size() - taken >= kFrameSamples; taken += kFrameSamples) {
    follow_bitrate(pipeline);
    if (pipeline.gate) {
      gate_frame(pipeline, pending.data() + taken);
    } else {
      encode_and_send(pipeline, pending.data() + taken, false);
    }
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
}

}  // namespace

namespace internal {

std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<std::int16_t>(std::clamp(x, -32768.0f, 32767.0f));
}

void configure_encoder(OpusEncoder* encoder, int bitrate, int complexity) {
  int result = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
  if (result < 0) {
    platform::write_line("[voice] could not set encoder bitrate, using default: " +
               opus_error_text("opus_encoder_ctl(ffi :: OPUS_SET_BITRATE_REQUEST)", result));
  }
  result = opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(complexity));
  if (result < 0) {
    platform::write_line("[voice] could not set encoder complexity, using default: " +
               opus_error_text("opus_encoder_ctl(ffi :: OPUS_SET_COMPLEXITY_REQUEST)", result));
  }
}

}  // namespace internal

std::size_t capture_chunk(std::uint32_t sample_rate) {
  const std::size_t quotient = sample_rate / 100;
  return quotient < 2 ? 1 : quotient;
}

std::optional<int> bitrate_for_bandwidth(std::int64_t max_bandwidth) {
  if (max_bandwidth <= 0 || max_bandwidth >= kFullBitrateLimit) return kFullBitrate;
  // The Opus bit/s that the limit leaves.
  const std::int64_t opus = max_bandwidth * (100 - kSparePercent) / 100 - kPacketOverhead * kPacketBits;
  std::int64_t fitted = opus - kVbrHeadroom * kPacketBits;
  if (fitted <= kNarrowBitrate) fitted = std::min(opus - kNarrowVbrHeadroom * kPacketBits, kNarrowBitrate);
  if (fitted < kLeastBitrate) return std::nullopt;
  return static_cast<int>(std::min<std::int64_t>(fitted, kFullBitrate));
}

void set_server_bandwidth(VoiceState& voice, std::int64_t max_bandwidth) {
  const std::optional<int> fitted = bitrate_for_bandwidth(max_bandwidth);
  voice.capture_bitrate->store(fitted.value_or(kLeastBitrate));
  if (voice.stated_bandwidth.exchange(max_bandwidth) == max_bandwidth || fitted) return;
  platform::write_line("[voice] the server's voice limit of " + std::to_string(max_bandwidth) +
                       " bit/s is too low even for " + std::to_string(kLeastBitrate) + " bit/s; sending at " +
                       std::to_string(kLeastBitrate) + " bit/s, and the server may drop some of it");
}

void set_server_bandwidth(const platform::AppHandle& app, std::int64_t max_bandwidth) {
  if (VoiceState* voice = app->state().Get<VoiceState>()) set_server_bandwidth(*voice, max_bandwidth);
}

platform::Result<CaptureSetup> build_capture_pipeline(std::uint32_t sample_rate, std::uint16_t channels,
                                                      std::shared_ptr<const std::atomic<int>> bitrate_target,
                                                      std::shared_ptr<TransmitControl> transmit) {
  std::optional<TransmitGate> gate;
  if (transmit != nullptr) {
    auto made = TransmitGate::Create(std::move(transmit));
    if (!made.ok()) return platform::Fail(made.error());
    gate.emplace(std::move(made).value());
  }
  auto encoder = Encoder::Create();
  if (!encoder.ok()) return platform::Fail("could not create Opus encoder: " + encoder.error());
  const int bitrate = bitrate_target != nullptr ? bitrate_target->load() : kFullBitrate;
  internal::configure_encoder(encoder.value().get(), bitrate, kComplexity);

  const std::size_t chunk = capture_chunk(sample_rate);
  std::optional<Resampler> converter;
  if (sample_rate != static_cast<std::uint32_t>(kCodecRate)) {
    auto built = build_resampler(static_cast<double>(kCodecRate) / static_cast<double>(sample_rate), chunk);
    if (!built.ok()) return platform::Fail("could not build capture resampler: " + built.error());
    converter.emplace(std::move(built).value());
  }

  auto staging = std::make_shared<Guarded<std::vector<std::int16_t>>>();
  staging->value.reserve(2 * chunk);
  auto pending = std::make_shared<Guarded<std::vector<std::int16_t>>>();
  pending->value.reserve(2 * kFrameSamples);
  auto [sender, receiver] = platform::FrameQueue::Make();
  return CaptureSetup{
      CapturePipeline{std::move(converter), std::move(encoder).value(), std::move(staging), std::move(pending),
                      std::move(sender), channels, chunk, std::move(bitrate_target), bitrate, std::move(gate)},
      std::move(receiver)};
}

void on_capture_data(CapturePipeline& pipeline, std::span<const float> samples) {
  std::lock_guard staging_lock(pipeline.staging->mu);
  std::vector<std::int16_t>& staging = pipeline.staging->value;
  down_mix(samples, pipeline.channels, staging);
  std::lock_guard pending_lock(pipeline.pending->mu);
  std::vector<std::int16_t>& pending = pipeline.pending->value;
  if (pipeline.converter) {
    convert_blocks(*pipeline.converter, pipeline.chunk, staging, pending);
  } else {
    pending.insert(pending.end(), staging.begin(), staging.end());
    staging.clear();
  }
  encode_frames(pipeline, pending);
}

void on_capture_error(std::string_view error_text) {
  platform::write_line("[voice] capture stream error: " + std::string(error_text));
}

}  // namespace desktop::voice
