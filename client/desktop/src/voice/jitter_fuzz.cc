// Drives the talkers' jitter buffers with arbitrary packets from up to 40
// sessions (the byte after each packet operation picks the session), some of
// them marked as the end of a burst, sequence numbers, clock steps (long enough for restarts and forgetting), refills,
// speaker callbacks and the playback commands' resets. The table must never
// hold more than 32 talkers or one session twice, no map more than 200
// packets, no ring more than 48000 samples, every queued number must stay at
// or above its talker's next_seq (and its ended_below), and nothing may crash. Build with -DKIVO_FUZZ=ON
// (clang), then: <build>/fuzz/jitter_fuzz -max_len=2048 CORPUS_DIR
#include <algorithm>
#include <array>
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
#include "client/desktop/src/voice/testing/test_util.h"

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
    std::lock_guard lock(voice.talkers.mu);
    const auto& entries = voice.talkers.value.entries;
    if (entries.size() > kMaxTalkers) std::abort();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      for (std::size_t j = i + 1; j < entries.size(); ++j) {
        if (entries[i].session == entries[j].session) std::abort();
      }
    }
  }
  std::array<TalkerHandle, kMaxTalkers> talkers;
  const std::size_t count = snapshot_talkers(voice, talkers);
  for (std::size_t t = 0; t < count; ++t) {
    {
      std::lock_guard lock(talkers[t]->jitter.mu);
      const JitterState& j = talkers[t]->jitter.value;
      if (j.packets.size() > kMaxQueuedPackets) std::abort();
      if (j.next_seq && !j.packets.empty() && j.packets.begin()->first < *j.next_seq) std::abort();
      if (j.ended_below && !j.packets.empty() && j.packets.begin()->first < *j.ended_below) std::abort();
      if (!j.next_seq && !j.packets.empty()) std::abort();
    }
    std::lock_guard lock(talkers[t]->ring.mu);
    if (talkers[t]->ring.value.size() > kRingCapacity) std::abort();
  }
}

}  // namespace
}  // namespace desktop::voice

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop::voice;
  static const bool quiet = [] {  // the resample warnings would flood the run
    desktop::platform::set_line_sink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  Input in(data, size);
  testing::FakeClock clock;
  VoiceState voice(clock.clock());
  const std::uint8_t mode = in.Byte();
  if (!(mode & 4)) set_playback_rate(voice, mode & 1 ? (mode & 2 ? 44100 : 8000) : 48000);

  std::int64_t base = 0;
  const auto session = [&in] { return static_cast<std::int64_t>(in.Byte() % 40); };
  while (!in.empty()) {
    switch (in.Byte() % 11) {
      case 0: {  // arbitrary bytes near the current numbers
        const std::int64_t who = session();
        std::int64_t seq = base + static_cast<std::int8_t>(in.Byte());
        push_voice_packet(voice, who, seq, in.Take(in.Byte() % 64));
        break;
      }
      case 1: {  // a real packet near the current numbers
        const std::int64_t who = session();
        push_voice_packet(voice, who, base + static_cast<std::int8_t>(in.Byte()), RealPackets()[in.Byte() % 32]);
        break;
      }
      case 2: {  // any number at all, extremes included
        const std::int64_t who = session();
        push_voice_packet(voice, who, static_cast<std::int64_t>(in.Bits(8)), RealPackets()[in.Byte() % 32]);
        break;
      }
      case 3:
        if (TalkerHandle talker = find_talker(voice, session())) {
          refill_playback_ring(voice, *talker, static_cast<std::size_t>(in.Bits(2)) * 2);
        }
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
        const std::uint8_t b = in.Byte() % 3;
        set_playback_rate(voice, b == 0 ? std::nullopt : std::optional<std::uint32_t>(b == 1 ? 48000 : 44100));
        break;
      }
      case 7:
        base += static_cast<std::int8_t>(in.Byte());
        break;
      case 8:  // long silences: restarts and forgetting
        clock.Advance(std::chrono::milliseconds(in.Byte()) * 50);
        break;
      case 9: {  // one packet from each of many sessions
        const int n = in.Byte();
        for (int i = 0; i < n; ++i) push_voice_packet(voice, 1000 + i, base + i, RealPackets()[i % 32]);
        break;
      }
      case 10: {  // a real packet that ends its burst
        const std::int64_t who = session();
        push_last_voice_packet(voice, who, base + static_cast<std::int8_t>(in.Byte()), RealPackets()[in.Byte() % 32]);
        break;
      }
    }
    Check(voice);
  }
  return 0;
}
