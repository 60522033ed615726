#include "client/desktop/src/voice/voice_state.h"

#include <utility>

namespace desktop::voice {

AudioThreadHandle& AudioThreadHandle::operator=(AudioThreadHandle&& other) noexcept {
  if (this != &other) {
    AudioThreadHandle old(std::move(*this));  // stops and joins what this held
    stop_tx = std::move(other.stop_tx);
    thread = std::move(other.thread);
  }
  return *this;
}

AudioThreadHandle::~AudioThreadHandle() {
  stop_tx.Reset();
  if (thread.joinable()) thread.join();
}

void push_voice_packet(const platform::AppHandle& app, std::int64_t sequence, std::span<const std::uint8_t> data) {
  VoiceState* voice = app->state().Get<VoiceState>();
  if (voice == nullptr) return;  // not placed yet
  push_voice_packet(*voice, sequence, data);
}

void push_voice_packet(VoiceState& voice, std::int64_t sequence, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> bytes(data.begin(), data.end());  // copied before the lock
  std::lock_guard lock(voice.jitter.mu);
  JitterState& jitter = voice.jitter.value;
  if (!jitter.next_seq) {
    jitter.next_seq = sequence;
    jitter.first_arrival = voice.clock();
  }
  if (sequence < *jitter.next_seq) return;  // late
  if (jitter.packets.size() >= kMaxQueuedPackets) jitter.packets.erase(jitter.packets.begin());
  jitter.packets.insert_or_assign(sequence, std::move(bytes));
}

}  // namespace desktop::voice
