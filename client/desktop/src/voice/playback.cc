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

// Adds the talker's oldest samples to `sum`, one per element, and takes them
// out of its ring; a ring that runs dry adds nothing more.
void take_oldest(Talker& talker, std::span<std::int32_t> sum) {
  std::lock_guard lock(talker.ring.mu);
  std::deque<std::int16_t>& ring = talker.ring.value;
  const std::size_t n = std::min(sum.size(), ring.size());
  auto sample = ring.begin();
  for (std::size_t i = 0; i < n; ++i, ++sample) sum[i] += *sample;
  ring.erase(ring.begin(), sample);
}

}  // namespace

void on_playback_data(VoiceState& voice, std::size_t channels, std::span<float> buffer) {
  std::array<TalkerHandle, kMaxTalkers> talkers;
  const std::size_t count = snapshot_talkers(voice, talkers);
  const std::size_t frames = buffer.size() / channels;
  for (std::size_t t = 0; t < count; ++t) refill_playback_ring(voice, *talkers[t], frames + kRingMargin);

  const std::size_t runs = (buffer.size() + channels - 1) / channels;  // the last may be short
  std::array<std::int32_t, kMixBlock> sum;
  for (std::size_t first = 0; first < runs; first += kMixBlock) {
    const std::size_t n = std::min(kMixBlock, runs - first);
    std::fill_n(sum.begin(), n, 0);
    for (std::size_t t = 0; t < count; ++t) take_oldest(*talkers[t], std::span(sum.data(), n));
    for (std::size_t i = 0; i < n; ++i) {
      const float value = static_cast<float>(std::clamp(sum[i], -32768, 32767)) / 32767.0f;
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
