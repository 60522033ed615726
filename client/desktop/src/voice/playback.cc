#include "client/desktop/src/voice/playback.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

#include "client/desktop/src/voice/diagnostics.h"
#include "client/desktop/src/voice/playout.h"

namespace desktop::voice {

void on_playback_data(VoiceState& voice, std::size_t channels, std::span<float> buffer) {
  const std::size_t frames = buffer.size() / channels;
  refill_playback_ring(voice, frames + kRingMargin);

  std::lock_guard lock(voice.playback_ring->mu);
  std::deque<std::int16_t>& ring = voice.playback_ring->value;
  for (std::size_t at = 0; at < buffer.size(); at += channels) {
    float value = 0.0f;
    if (!ring.empty()) {
      value = static_cast<float>(ring.front()) / 32767.0f;
      ring.pop_front();
    }
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(at),
              buffer.begin() + static_cast<std::ptrdiff_t>(std::min(at + channels, buffer.size())), value);
  }
}

void on_playback_error(std::string_view error_text) {
  write_line("[voice] playback stream error: " + std::string(error_text));
}

}  // namespace desktop::voice
