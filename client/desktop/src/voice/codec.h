// Owning handles for the libopus encoder and decoder of the voice engine,
// both at 48000 Hz with one channel, and the error texts of failed codec
// calls ("opus_encoder_create: invalid argument").
#pragma once

#include <opus.h>

#include <memory>
#include <string>
#include <string_view>

#include "client/desktop/src/platform/result.h"

namespace desktop::voice {

// The rate and channel count at which the codec runs, and 10 ms at that rate.
inline constexpr int kCodecRate = 48000;
inline constexpr int kCodecChannels = 1;
inline constexpr int kFrameSamples = 480;

// The capture encoder's bitrate without a server limit, and the most it is
// ever set to.
inline constexpr int kFullBitrate = 40000;
// The least it is set to: narrowband speech, as on a telephone. With 10 ms
// frames libopus makes frames of 9 to 10 bytes from about 8000 bit/s down,
// so a lower target saves nothing.
inline constexpr int kLeastBitrate = 8000;

// `call`, a colon and a blank, then libopus's description of `code` when it
// is one of its error codes (-7 to -1), else "unknown error".
std::string opus_error_text(std::string_view call, int code);

// An Opus encoder: 48000 Hz, one channel, VoIP application, libopus's
// default settings otherwise. Destroyed with the handle.
class Encoder {
 public:
  // Fails with opus_error_text("opus_encoder_create", code); a creation that
  // reports success but yields no encoder reads "unknown error".
  static platform::Result<Encoder> Create();

  OpusEncoder* get() const { return ptr_.get(); }
  int channels() const { return kCodecChannels; }

 private:
  struct Free {
    void operator()(OpusEncoder* e) const noexcept { opus_encoder_destroy(e); }
  };
  explicit Encoder(OpusEncoder* e) : ptr_(e) {}
  std::unique_ptr<OpusEncoder, Free> ptr_;
};

// An Opus decoder: 48000 Hz, one channel. Destroyed with the handle.
class Decoder {
 public:
  // Fails with opus_error_text("opus_decoder_create", code).
  static platform::Result<Decoder> Create();

  OpusDecoder* get() const { return ptr_.get(); }
  int channels() const { return kCodecChannels; }
  // Forgets the stream decoded so far (OPUS_RESET_STATE), as a new decoder
  // would; allocates nothing.
  void Reset() { opus_decoder_ctl(ptr_.get(), OPUS_RESET_STATE); }

 private:
  struct Free {
    void operator()(OpusDecoder* d) const noexcept { opus_decoder_destroy(d); }
  };
  explicit Decoder(OpusDecoder* d) : ptr_(d) {}
  std::unique_ptr<OpusDecoder, Free> ptr_;
};

}  // namespace desktop::voice
