// The device-independent half of the capture pipeline: the state that the
// microphone's data callback owns (CapturePipeline), its construction, and
// the two stream callbacks. Every 480 samples of 48 kHz mono audio become one
// Opus frame on frame_queue, whose receiving end the voice uplink takes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "client/desktop/src/platform/app.h"
#include "client/desktop/src/platform/frame_queue.h"
#include "client/desktop/src/platform/result.h"
#include "client/desktop/src/voice/codec.h"
#include "client/desktop/src/voice/resampler.h"
#include "client/desktop/src/voice/transmit.h"
#include "client/desktop/src/voice/voice_state.h"

namespace desktop::voice {

// The largest encoded frame.
inline constexpr std::size_t kMaxFrameBytes = 4000;

// The state of on_capture_data, moved into the input stream so that it
// lives exactly as long as the stream. The capture thread may keep second
// handles to `staging` and `pending` but never locks them.
struct CapturePipeline {
  // Device rate to 48000 Hz, in blocks of `chunk`; none at 48000 Hz.
  std::optional<Resampler> converter;
  Encoder encoder;
  // Mono samples at the device rate waiting for conversion.
  std::shared_ptr<Guarded<std::vector<std::int16_t>>> staging;
  // Mono samples at 48000 Hz waiting to fill a 480-sample frame.
  std::shared_ptr<Guarded<std::vector<std::int16_t>>> pending;
  // The sending end of frame_queue; released with the pipeline, which
  // closes the queue.
  platform::FrameQueue::Sender sender;
  // Channel count of the input stream, at least 1.
  std::size_t channels;
  // Converter block size in frames, at least 1.
  std::size_t chunk;
  // The bitrate to encode at, written by other threads (none: it stays);
  // `bitrate` is what the encoder was last set to.
  std::shared_ptr<const std::atomic<int>> bitrate_target;
  int bitrate;
  // Decides which frames are encoded and sent (none: every frame, unmarked).
  std::optional<TransmitGate> gate = std::nullopt;
};

// A new pipeline and the receiving end of its frame_queue.
struct CaptureSetup {
  CapturePipeline pipeline;
  platform::FrameQueue::Receiver frames;
};

// The converter block size for a device rate: rate / 100, and 1 when that
// quotient is below 2.
std::size_t capture_chunk(std::uint32_t sample_rate);

// The start-up of the capture thread up to the stream: creates the encoder
// (VoIP, the bitrate that `bitrate_target` holds or kFullBitrate without
// one, complexity 10; a setting that libopus refuses only
// writes a "[voice] could not set encoder ..." line), computes `chunk`,
// builds the converter with the ratio 48000.0 / rate unless the rate is
// 48000, and makes the buffers and frame_queue. Fails with "could not create
// Opus encoder: ..." or "could not build capture resampler: ..."; nothing
// is left behind. `channels` must be at least 1. With `transmit`, a gate
// on it decides frame by frame ("could not create speech detector").
platform::Result<CaptureSetup> build_capture_pipeline(std::uint32_t sample_rate, std::uint16_t channels,
                                                      std::shared_ptr<const std::atomic<int>> bitrate_target = nullptr,
                                                      std::shared_ptr<TransmitControl> transmit = nullptr);

// The input stream's data callback: `samples` are interleaved floats, frames
// × channels values (a trailing partial frame is ignored). Down-mixes to
// mono (the mean of the channels, in float), scales by 32767 into 16 bits
// (clamped, truncated toward zero, NaN as 0), converts to 48000 Hz and sends
// one Opus frame per 480 samples, first setting the encoder to a changed
// `bitrate_target` (no lock, no allocation); samples short of a block or a frame wait
// for the next call. A failed conversion block writes a "[voice] capture
// resample failed, dropping chunk: " line; a failed encode or a send to a
// vanished receiver loses that frame silently. With a gate, only the frames
// it lets out are encoded (the pre-roll first, on a fresh encoder state at
// the start of a burst), and the last frame of a burst is preceded on
// frame_queue by an empty item, which marks it; a burst that a mute or a
// deafen cuts ends with a marked frame of silence in place of the frame.
void on_capture_data(CapturePipeline& pipeline, std::span<const float> samples);

// The encoder's bitrate for the voice limit a server states (bit/s; 0 or
// less: none): the largest whose packets stay under the limit over the
// server's accounting window of a few seconds, as measured against murmurd
// and libopus; kFullBitrate without a limit and from kFullBitrateLimit up;
// none when not even kLeastBitrate fits.
std::optional<int> bitrate_for_bandwidth(std::int64_t max_bandwidth);
// Debian's default limit, at which kFullBitrate has always run (the fullest
// seconds of speech only just fit).
inline constexpr std::int64_t kFullBitrateLimit = 72000;

// Fits the capture bitrate of `voice` (running streams follow before their
// next frame) to a stated limit; a limit too low for kLeastBitrate sends at
// kLeastBitrate, the least it drops, and writes one "[voice] ..." warning (a
// restatement of the same limit none).
void set_server_bandwidth(VoiceState& voice, std::int64_t max_bandwidth);
// The same on the VoiceState of `app` (nothing happens when there is none).
void set_server_bandwidth(const platform::AppHandle& app, std::int64_t max_bandwidth);

// The input stream's error callback: one "[voice] capture stream error: "
// line with the audio layer's text.
void on_capture_error(std::string_view error_text);

namespace internal {
// Applies the bitrate and the complexity, writing one warning line for each
// that libopus refuses. Exposed so tests can make a setting fail.
void configure_encoder(OpusEncoder* encoder, int bitrate, int complexity);
// q(x): clamps to -32768 ... 32767 and truncates toward zero; NaN gives 0.
std::int16_t to_pcm16(float x);
}  // namespace internal

}  // namespace desktop::voice
