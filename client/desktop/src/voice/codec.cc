/*
 * Creates the 48 kHz mono libopus encoder and decoder and turns failed creation codes into texts
 * of the form "call: description".
 */
#include "client/desktop/src/voice/codec.h"

namespace desktop::voice {

std::string opus_error_text(std::string_view call, int code) {
  std::string text(call);
  text += ": ";
  // Only libopus's codes -7 to -1 are passed to opus_strerror; OPUS_OK and any other value read
  // "unknown error".
  text += (code >= -7 && code <= -1) ? opus_strerror(code) : "unknown error";
  return text;
}

platform::Result<Encoder> Encoder::Create() {
  int error = 0;
  OpusEncoder* e = opus_encoder_create(kCodecRate, kCodecChannels, OPUS_APPLICATION_VOIP, &error);
  if (error != OPUS_OK || e == nullptr) {
    // A handle returned along with an error is destroyed before failing.
    if (e != nullptr) opus_encoder_destroy(e);
    // Success with a null encoder maps to 0, which reads "unknown error".
    return platform::Fail(opus_error_text("opus_encoder_create", error == OPUS_OK ? 0 : error));
  }
  return Encoder(e);
}

platform::Result<Decoder> Decoder::Create() {
  int error = 0;
  OpusDecoder* d = opus_decoder_create(kCodecRate, kCodecChannels, &error);
  if (error != OPUS_OK || d == nullptr) {
    if (d != nullptr) opus_decoder_destroy(d);
    return platform::Fail(opus_error_text("opus_decoder_create", error));
  }
  return Decoder(d);
}

}  // namespace desktop::voice
