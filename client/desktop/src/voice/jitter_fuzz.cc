// Drives the jitter buffer with arbitrary packets, sequence numbers, clock
// steps, refills, speaker callbacks and resets. The map must never exceed
// 200 packets, the ring never 48000 samples, every queued number must stay
// at or above next_seq, and nothing may crash. Build with -DKIVO_FUZZ=ON
// (clang), then: <build>/fuzz/jitter_fuzz -max_len=2048 CORPUS_DIR
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "client/desktop/src/voice/playback.h"
#include "client/desktop/src/voice/playout.h"
#include "client/desktop/src/voice/test_util.h"

namespace desktop::voice {
namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}
  bool empty() const { return rest_.empty(); }
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  std::uint64_t Bits(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | Byte();
    return v;
  }
  std::span<const std::uint8_t> Take(std::size_t n) {
    n = std::min(n, rest_.size());
    auto taken = rest_.first(n);
    rest_ = rest_.subspan(n);
    return taken;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

// Real packets, loud and silent, so that decoding, levels and the quiet
// rules are reached and not only the decoder's refusals.
const std::vector<std::vector<std::uint8_t>>& RealPackets() {
  static const auto* packets = [] {
    auto* out = new std::vector<std::vector<std::uint8_t>>;
    testing::PacketMaker maker;
    for (int i = 0; i < 32; ++i) out->push_back(maker.Next(i % 8 < 4 ? 8000.0 : 0.0, i == 31 ? 240 : 480));
    return out;
  }();
  return *packets;
}

void Check(VoiceState& voice) {
  {
    std::lock_guard lock(voice.jitter.mu);
    const JitterState& j = voice.jitter.value;
    if (j.packets.size() > kMaxQueuedPackets) std::abort();
    if (j.next_seq && !j.packets.empty() && j.packets.begin()->first < *j.next_seq) std::abort();
  }
  std::lock_guard lock(voice.playback_ring->mu);
  if (voice.playback_ring->value.size() > kRingCapacity) std::abort();
}

}  // namespace
}  // namespace desktop::voice

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop::voice;
  static const bool quiet = [] {  // the resample warnings would flood the run
    set_line_sink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  Input in(data, size);
  testing::FakeClock clock;
  VoiceState voice(clock.clock());
  voice.decoder.value = Decoder::Create().value();
  const std::uint8_t mode = in.Byte();
  if (mode & 1) voice.playback_resampler.value = build_resampler((mode & 2 ? 44100.0 : 8000.0) / 48000.0, 480).value();
  if (mode & 4) voice.decoder.value.reset();

  std::int64_t base = 0;
  while (!in.empty()) {
    switch (in.Byte() % 8) {
      case 0: {  // arbitrary bytes near the current numbers
        std::int64_t seq = base + static_cast<std::int8_t>(in.Byte());
        push_voice_packet(voice, seq, in.Take(in.Byte() % 64));
        break;
      }
      case 1:  // a real packet near the current numbers
        push_voice_packet(voice, base + static_cast<std::int8_t>(in.Byte()), RealPackets()[in.Byte() % 32]);
        break;
      case 2:  // any number at all, extremes included
        push_voice_packet(voice, static_cast<std::int64_t>(in.Bits(8)), RealPackets()[in.Byte() % 32]);
        break;
      case 3:
        refill_playback_ring(voice, static_cast<std::size_t>(in.Bits(2)) * 2);
        break;
      case 4:
        clock.Advance(std::chrono::milliseconds(in.Byte()));
        break;
      case 5: {
        std::vector<float> buffer(in.Bits(2) % 4096);
        on_playback_data(voice, 1 + in.Byte() % 4, buffer);
        break;
      }
      case 6: {
        std::lock_guard lock(voice.jitter.mu);
        voice.jitter.value = JitterState{};
        break;
      }
      case 7:
        base += static_cast<std::int8_t>(in.Byte());
        break;
    }
    Check(voice);
  }
  return 0;
}
