// Helpers for the voice engine's tests, fuzz target and benchmark: a clock
// that moves only when told, a recorder of diagnostic lines, and real Opus
// packets made by libopus.
#pragma once

#include <opus.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/desktop/src/platform/testing/captured_lines.h"
#include "client/desktop/src/voice/codec.h"
#include "client/desktop/src/voice/voice_state.h"

namespace desktop::voice::testing {

using platform::testing::CapturedLines;

// A monotonic clock that starts at an arbitrary instant and only moves by
// Advance; copies share one reading.
class FakeClock {
 public:
  Clock clock() const {
    return [ticks = ticks_] { return Instant(std::chrono::nanoseconds(ticks->load())); };
  }
  void Advance(std::chrono::nanoseconds by) { ticks_->fetch_add(by.count()); }
  Instant Now() const { return Instant(std::chrono::nanoseconds(ticks_->load())); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ticks_ =
      std::make_shared<std::atomic<std::int64_t>>(std::int64_t{1'000'000'000});
};

// `count` samples of a sine at 48000 Hz (or `rate`), continuing from sample
// `start`.
inline std::vector<std::int16_t> Tone(std::size_t count, double frequency, double amplitude,
                                      std::size_t start = 0, double rate = 48000.0) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    double t = static_cast<double>(start + i) / rate;
    out[i] = static_cast<std::int16_t>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * t));
  }
  return out;
}

// An encoder like the capture pipeline's, for making real packets of a
// tone of `frequency` Hz.
class PacketMaker {
 public:
  explicit PacketMaker(double frequency = 440.0) : encoder_(Encoder::Create().value()), frequency_(frequency) {
    opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(40000));
  }

  // One packet of `frame_samples` samples (240, 480 or 960 for 5, 10 or
  // 20 ms) of a tone of `amplitude`; amplitude 0 gives digital silence.
  std::vector<std::uint8_t> Next(double amplitude = 8000.0, int frame_samples = 480) {
    std::vector<std::int16_t> pcm = Tone(static_cast<std::size_t>(frame_samples), frequency_, amplitude, position_);
    position_ += static_cast<std::size_t>(frame_samples);
    std::vector<std::uint8_t> packet(4000);
    int n = opus_encode(encoder_.get(), pcm.data(), frame_samples, packet.data(), 4000);
    if (n < 0) throw std::runtime_error("opus_encode failed");
    packet.resize(static_cast<std::size_t>(n));
    return packet;
  }

 private:
  Encoder encoder_;
  double frequency_;
  std::size_t position_ = 0;
};

// A VoiceState on `clock` with playback set up at 48000 Hz: every talker
// gets a decoder and no converter.
inline std::unique_ptr<VoiceState> MakeVoiceWithDecoder(const FakeClock& clock) {
  auto voice = std::make_unique<VoiceState>(clock.clock());
  set_playback_rate(*voice, 48000);
  return voice;
}

// The talker of `session`, made (or found) as by a packet arriving now, with
// a fresh jitter buffer; none when the table is full.
inline TalkerHandle AddTalker(VoiceState& voice, std::int64_t session = 1) {
  push_voice_packet(voice, session, 0, {});
  TalkerHandle talker = find_talker(voice, session);
  if (!talker) return nullptr;
  std::lock_guard lock(talker->jitter.mu);
  talker->jitter.value = JitterState{};
  return talker;
}

inline std::size_t RingSize(Talker& talker) {
  std::lock_guard lock(talker.ring.mu);
  return talker.ring.value.size();
}

}  // namespace desktop::voice::testing
