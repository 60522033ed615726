#include "client/desktop/src/voice/playback.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <string>

#include "client/desktop/src/platform/diagnostics.h"
#include "client/desktop/src/voice/playout.h"

namespace desktop::voice {
namespace {

// Frames mixed per pass, in a sum buffer on the stack.
constexpr std::size_t kMixBlock = 256;

// Adds the talker's oldest samples, at its volume, to `sum`, one per
// element, and takes them out of its ring; a ring that runs dry adds nothing
// more. At 0 dB nothing is multiplied.
void take_oldest(Talker& talker, std::span<float> sum) {
  const float gain = talker.gain.load(std::memory_order_relaxed);
  std::lock_guard lock(talker.ring.mu);
  std::deque<std::int16_t>& ring = talker.ring.value;
  const std::size_t n = std::min(sum.size(), ring.size());
  auto sample = ring.begin();
  if (gain == 1.0f) {
    for (std::size_t i = 0; i < n; ++i, ++sample) sum[i] += static_cast<float>(*sample);
  } else {
    for (std::size_t i = 0; i < n; ++i, ++sample) sum[i] += gain * static_cast<float>(*sample);
  }
  ring.erase(ring.begin(), sample);
}

}  // namespace

void on_playback_data(VoiceState& voice, std::size_t channels, std::span<float> buffer) {
  std::array<TalkerHandle, kMaxTalkers> talkers;
  const std::size_t count = snapshot_talkers(voice, talkers);
  const std::size_t frames = buffer.size() / channels;
  for (std::size_t t = 0; t < count; ++t) {
    if (talkers[t]->muted.load(std::memory_order_relaxed)) continue;  // muted meanwhile: nothing more decoded
    refill_playback_ring(voice, *talkers[t], frames + kRingMargin);
  }

  const std::size_t runs = (buffer.size() + channels - 1) / channels;  // the last may be short
  // 16-bit samples sum exactly in floats (32 talkers at +12 dB stay far
  // below 2^24), so an unlimited mix goes out as an integer sum would.
  std::array<float, kMixBlock> sum;
  for (std::size_t first = 0; first < runs; first += kMixBlock) {
    const std::size_t n = std::min(kMixBlock, runs - first);
    std::fill_n(sum.begin(), n, 0.0f);
    for (std::size_t t = 0; t < count; ++t) {
      if (!talkers[t]->muted.load(std::memory_order_relaxed)) take_oldest(*talkers[t], std::span(sum.data(), n));
    }
    voice.limiter.Process(std::span(sum.data(), n));
    for (std::size_t i = 0; i < n; ++i) {
      const float value = std::clamp(sum[i], -32768.0f, 32767.0f) / 32767.0f;
      const std::size_t at = (first + i) * channels;
      std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                buffer.begin() + static_cast<std::ptrdiff_t>(std::min(at + channels, buffer.size())), value);
    }
  }
}

void on_playback_error(std::string_view error_text) {
  platform::write_line("[voice] playback stream error: " + std::string(error_text));
}

}  // namespace desktop::voice
