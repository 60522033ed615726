// The voice engine's one shared record, VoiceState, with its companions
// AudioThreadHandle and JitterState, and the intake side of the receive
// jitter buffer: push_voice_packet stores each received Opus packet under its
// sequence number. One jitter buffer, one decoder and one sample ring serve
// all talkers; packets are keyed by their sequence number alone.
//
// Locking: every field of VoiceState has its own lock. The playout, the
// playback callback and push_voice_packet never hold two of them at once;
// only the voice commands hold `capture` or `playback` while they take one
// of the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "client/desktop/src/platform/app.h"
#include "client/desktop/src/platform/channel.h"
#include "client/desktop/src/voice/codec.h"
#include "client/desktop/src/voice/resampler.h"

namespace desktop::voice {

using Instant = std::chrono::steady_clock::time_point;
// The monotonic clock of the voice engine's timing rules.
using Clock = std::function<Instant()>;

// A value behind its own plain mutex: lock `mu`, then use `value`.
template <class T>
struct Guarded {
  std::mutex mu;
  T value{};
};

// At most this many packets wait in the jitter buffer.
inline constexpr std::size_t kMaxQueuedPackets = 200;
// The playback ring never holds more samples than this after an append.
inline constexpr std::size_t kRingCapacity = 48000;

// The message on an audio thread's stop queue; it carries nothing.
struct StopMessage {};
using StopQueue = platform::Channel<StopMessage>;

// The handle of one running audio thread (microphone or speaker).
struct AudioThreadHandle {
  // One message asks the thread to stop; dropping the sender does the same,
  // since the thread's wait also ends when the queue has no sender left.
  StopQueue::Sender stop_tx;
  // Joined after the stop message is sent.
  std::thread thread;

  AudioThreadHandle() = default;
  AudioThreadHandle(StopQueue::Sender stop, std::thread t) : stop_tx(std::move(stop)), thread(std::move(t)) {}
  AudioThreadHandle(AudioThreadHandle&&) noexcept = default;
  AudioThreadHandle& operator=(AudioThreadHandle&& other) noexcept;
  // A handle dropped while its thread runs closes the stop queue, which ends
  // the thread, and waits for it: a std::thread must never be destroyed
  // while still joinable.
  ~AudioThreadHandle();
};

// The one receive jitter buffer. A default-constructed value is the fresh
// value that start-up and both playback commands install.
struct JitterState {
  // Packets waiting to be played, ascending by signed sequence number; at
  // most kMaxQueuedPackets. Once next_seq is set every key is >= next_seq.
  std::map<std::int64_t, std::vector<std::uint8_t>> packets;
  // The number to play next: set by the first packet after a reset, then
  // advanced only by the playout.
  std::optional<std::int64_t> next_seq;
  // When the packet that set next_seq arrived.
  std::optional<Instant> first_arrival;
  // When the playout first found next_seq missing with a higher number queued.
  std::optional<Instant> gap_since;
  // The playout has begun to play from the buffer.
  bool started = false;
  // Decaying peak of the number of queued packets, after each packet taken out.
  double depth = 0.0;
  // Loudness peak and noise-floor trackers over the levels of played frames.
  float level_peak = 0.0f;
  float level_floor = 0.0f;
};

// The voice engine's state for the life of the program, placed once in the
// host's managed state.
struct VoiceState {
  explicit VoiceState(Clock now = [] { return std::chrono::steady_clock::now(); }) : clock(std::move(now)) {}
  VoiceState(const VoiceState&) = delete;
  VoiceState& operator=(const VoiceState&) = delete;

  // Signed 16-bit mono samples at the output device's rate, oldest first;
  // shared with the playback callback. Never emptied by a command.
  std::shared_ptr<Guarded<std::deque<std::int16_t>>> playback_ring =
      std::make_shared<Guarded<std::deque<std::int16_t>>>();
  // The microphone thread and the speaker thread, while they run.
  Guarded<std::optional<AudioThreadHandle>> capture;
  Guarded<std::optional<AudioThreadHandle>> playback;
  // 48000 Hz to the output device's rate, in blocks of 480 samples; none
  // when the device runs at 48000 Hz.
  Guarded<std::optional<Resampler>> playback_resampler;
  // The playback decoder (48000 Hz, one channel), while playback is set up.
  Guarded<std::optional<Decoder>> decoder;
  Guarded<JitterState> jitter;
  // Where the timing rules read the time; tests hold their own clock here.
  const Clock clock;
};

// Stores a copy of `data` (may be empty) under `sequence` in the jitter
// buffer of the VoiceState found in `app`'s managed state (nothing happens
// when there is none). The first packet after a reset sets next_seq and
// first_arrival; a packet below next_seq is dropped; with 200 or more
// packets queued the smallest number is evicted first, even when `sequence`
// is already queued (its entry is then replaced). Takes only the jitter lock.
void push_voice_packet(const platform::AppHandle& app, std::int64_t sequence, std::span<const std::uint8_t> data);

// The same on a VoiceState at hand.
void push_voice_packet(VoiceState& voice, std::int64_t sequence, std::span<const std::uint8_t> data);

}  // namespace desktop::voice
