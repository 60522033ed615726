// The voice engine's one shared record, VoiceState, with its companions
// AudioThreadHandle and JitterState, the talkers it plays, and the intake
// side of the receive jitter buffers: push_voice_packet stores each received
// Opus packet under its sequence number in the jitter buffer of the talker
// (the session) who sent it. Each talker has a jitter buffer, a decoder, a
// converter and a sample ring of its own; the speaker mixes the rings, each
// at the volume the listener chose for that user, and a user the listener
// muted is dropped at intake.
//
// Locking: the talker table and every field of a talker have their own
// locks. The playout, the playback callback and push_voice_packet never hold
// two of them at once; only the voice commands hold `capture` or `playback`
// while they take one of the others.
#pragma once

#include <atomic>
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
#include "client/desktop/src/platform/result.h"
#include "client/desktop/src/platform/thread_queue.h"
#include "client/desktop/src/voice/codec.h"
#include "client/desktop/src/voice/limiter.h"
#include "client/desktop/src/voice/resampler.h"
#include "client/desktop/src/voice/sending_watch.h"
#include "client/desktop/src/voice/transmit.h"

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

// At most this many packets wait in one talker's jitter buffer.
inline constexpr std::size_t kMaxQueuedPackets = 200;
// A talker's playback ring never holds more samples than this after an append.
inline constexpr std::size_t kRingCapacity = 48000;
// At most this many talkers are played at once; packets of further sessions
// are dropped until one of them is forgotten.
inline constexpr std::size_t kMaxTalkers = 32;
// A talker from whom no packet came for this long starts afresh at the next
// one (fresh jitter buffer, decoder reset), whatever its sequence number.
inline constexpr std::chrono::milliseconds kTalkerRestart{200};
// A talker from whom no packet came for this long is forgotten (at the next
// packet of anyone), its decoder freed with it.
inline constexpr std::chrono::seconds kTalkerForget{5};
// The loudest a user may be turned up: +12 dB, as a factor.
inline constexpr float kMaxUserGain = 3.98107171f;
// At or below this many dB a user's volume is silence.
inline constexpr double kSilentUserDb = -40.0;
// At most this many users hold a volume other than the default.
inline constexpr std::size_t kMaxUserVolumes = 4096;

// The message on an audio thread's stop queue; it carries nothing.
struct StopMessage {};
using StopQueue = platform::ThreadQueue<StopMessage>;

// The handle of one running audio thread (microphone or speaker).
struct AudioThreadHandle {
  // Sending on it stops the thread; so does dropping it, because a thread
  // waiting on a queue without senders is woken too.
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

// One talker's receive jitter buffer. A default-constructed value is the
// fresh value that a talker starts with and that both playback commands and
// a talker's restart install.
struct JitterState {
  // Packets waiting to be played, ascending by signed sequence number; at
  // most kMaxQueuedPackets. Once next_seq is set every key is >= next_seq.
  std::map<std::int64_t, std::vector<std::uint8_t>> packets;
  // The sequence number to play next. The first packet after a reset picks
  // it; after that the playout moves it, and an eviction moves it past the
  // evicted number.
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
  // The decoder may still hold an earlier stream: the playout resets it
  // before its next decode, so a fresh buffer starts on a fresh decoder.
  bool reset_decoder = true;
  // The number of a queued packet that ends its talker's burst (it came
  // marked last); the smallest such number while several are queued. The
  // playout plays it and then ends the stream; it ends it too when the
  // packet is never played (evicted, or skipped in a quiet passage).
  std::optional<std::int64_t> end_seq;
  // After the stream ended on such a packet, the buffer is fresh again but
  // for this: numbers below it belong to the burst that ended and are
  // dropped as late. A restart clears it with the rest.
  std::optional<std::int64_t> ended_below;
};

// One talker's playback: everything the speaker needs to play one stream,
// each part behind its own lock. Shared between the talker table, the
// speaker callback (for one callback at a time) and the playback commands.
struct Talker {
  // Signed 16-bit mono samples at the output device's rate, oldest first.
  Guarded<std::deque<std::int16_t>> ring;
  // 48000 Hz to the output device's rate, in blocks of 480 samples; none
  // at 48000 Hz and while playback is not set up.
  Guarded<std::optional<Resampler>> converter;
  // 48000 Hz, one channel; none while playback is not set up.
  Guarded<std::optional<Decoder>> decoder;
  Guarded<JitterState> jitter;
  // The listener's own volume for this talker, a factor from 0 to
  // kMaxUserGain; at exactly 1 the mix adds the samples as they are.
  std::atomic<float> gain{1.0f};
  // Muted for this listener alone: the talker is out of the table, and a
  // callback that still holds it decodes and mixes nothing more of it.
  std::atomic<bool> muted{false};
};
using TalkerHandle = std::shared_ptr<Talker>;

// What the listener chose for one user (a session): a volume and a mute
// heard by nobody else. The default changes nothing.
struct UserVolume {
  float gain = 1.0f;  // a factor, 0 (silent) to kMaxUserGain
  bool muted = false;
  bool operator==(const UserVolume&) const = default;
};

// The talkers by session, and what their decoders are made for.
struct TalkerTable {
  struct Entry {
    std::int64_t session = 0;
    Instant last_packet;
    TalkerHandle talker;
  };
  TalkerTable() { entries.reserve(kMaxTalkers); }

  // At most kMaxTalkers, in the order they came.
  std::vector<Entry> entries;
  // Forgotten talkers that a speaker callback or a command still held;
  // freed by a later packet once nobody else holds them, so that the
  // callback never frees a decoder.
  std::vector<TalkerHandle> retired;
  // The output device's rate while playback is set up: every talker then
  // has a decoder (and a converter when the rate is not 48000 Hz).
  std::optional<std::uint32_t> device_rate;
  // Counts the changes of device_rate, so that a talker made meanwhile is
  // made again.
  std::uint64_t generation = 0;
  // The users whose volume is not the default, by session; at most
  // kMaxUserVolumes. A talker takes its gain from here when it is made.
  std::map<std::int64_t, UserVolume> volumes;
};

// The voice engine's state for the life of the program, placed once in the
// host's managed state.
struct VoiceState {
  explicit VoiceState(Clock now = [] { return std::chrono::steady_clock::now(); }) : clock(std::move(now)) {}
  VoiceState(const VoiceState&) = delete;
  VoiceState& operator=(const VoiceState&) = delete;

  // The microphone thread and the speaker thread, while they run.
  Guarded<std::optional<AudioThreadHandle>> capture;
  Guarded<std::optional<AudioThreadHandle>> playback;
  Guarded<TalkerTable> talkers;
  // The capture encoder's bitrate, fitted to the server's voice limit
  // (set_server_bandwidth); each microphone stream holds a handle and applies
  // a change before its next frame.
  const std::shared_ptr<std::atomic<int>> capture_bitrate = std::make_shared<std::atomic<int>>(kFullBitrate);
  // The limit the server stated last (bit/s, 0: none), so that a limit too
  // low to fit is warned about once, not at each restatement.
  std::atomic<std::int64_t> stated_bandwidth{0};
  // The transmit mode, self-mute and self-deafen, and what the microphone's
  // gate reports; each microphone stream holds a handle.
  const std::shared_ptr<TransmitControl> transmit = std::make_shared<TransmitControl>();
  // Reports the changes of transmit->sending while the microphone runs:
  // made and dropped by the voice commands with it, under capture's lock.
  std::optional<SendingWatch> sending_watch;
  // Where the timing rules read the time; tests hold their own clock here.
  const Clock clock;
  // The peak limiter on the mix of all talkers; used by the speaker
  // callback alone (one runs at a time), never under a lock.
  Limiter limiter;
};

// Stores a copy of `data` (may be empty) under `sequence` in the jitter
// buffer of `session`'s talker, in the VoiceState found in `app`'s managed
// state (nothing happens when there is none). A new session gets a talker
// of its own (with a decoder, and a converter, made here while playback is
// set up) unless kMaxTalkers are there: then the packet is dropped. A
// talker whose last packet came 200 ms ago or longer starts afresh. Then, in
// that talker's buffer: the first packet after a reset sets next_seq and
// first_arrival; a packet below next_seq is dropped; with 200 or more
// packets queued the smallest number is evicted first, even when `sequence`
// is already queued (its entry is then replaced), and next_seq moves past
// it (to the number after it, or to `sequence` when that is lower): nothing
// evicted is waited for. On the way, talkers
// without a packet for 5 s are forgotten. Takes the table lock, then the
// talker's jitter lock, never both at once. Unless the talker starts
// afresh, a packet below the buffer's ended_below is dropped as late.
void push_voice_packet(const platform::AppHandle& app, std::int64_t session, std::int64_t sequence,
                       std::span<const std::uint8_t> data);

// The same on a VoiceState at hand.
void push_voice_packet(VoiceState& voice, std::int64_t session, std::int64_t sequence,
                       std::span<const std::uint8_t> data);

// push_voice_packet for the packet that ends its talker's burst: stored the
// same way, and when it is stored its number becomes the buffer's end_seq
// (unless a smaller one is already there), so that the playout ends the
// stream once it has played it.
void push_last_voice_packet(const platform::AppHandle& app, std::int64_t session, std::int64_t sequence,
                            std::span<const std::uint8_t> data);
void push_last_voice_packet(VoiceState& voice, std::int64_t session, std::int64_t sequence,
                            std::span<const std::uint8_t> data);

// The talker of `session`, or none.
TalkerHandle find_talker(VoiceState& voice, std::int64_t session);

// Copies the handles of all talkers into `out` under the table lock alone
// and returns how many there are; allocates nothing (the speaker callback's
// view of the table).
std::size_t snapshot_talkers(VoiceState& voice, std::span<TalkerHandle, kMaxTalkers> out);

// One talker's converter and decoder for an output device at `device_rate`.
struct TalkerCodec {
  std::optional<Resampler> converter;  // none at 48000 Hz
  std::optional<Decoder> decoder;
};

// Fails with "could not build playback resampler: " + the converter's text,
// or "could not create Opus decoder: " + the codec's text.
platform::Result<TalkerCodec> make_talker_codec(std::uint32_t device_rate);

// A user's volume in dB (at most 12) as a factor: 1 at exactly 0 dB, 0 at
// or below kSilentUserDb.
float user_gain_from_db(double db);

// Sets the volume and mute of `session` for this listener, from the next
// speaker callback on, also for a talker not heard yet (a session whose
// talker is made later takes it then). A muted session's packets are
// dropped at intake, before any decoder is made for them, and a talker it
// already has is forgotten at once with its queued packets and samples;
// after the mute ends its next packet starts a new talker. `volume.gain` is
// clamped to 0 ... kMaxUserGain. The default (1, not muted) forgets the
// entry. Fails with "too many user volumes" for a new session beyond
// kMaxUserVolumes, and then changes nothing. Takes the table lock alone.
platform::Status set_user_volume(VoiceState& voice, std::int64_t session, UserVolume volume);

// The volume set for `session` (the default when none).
UserVolume user_volume(VoiceState& voice, std::int64_t session);

// The playback commands' reset of every talker. With a rate, playback is
// set up for it: each talker gets a new decoder and converter (a talker
// whose codec cannot be made stays without, and its packets are taken out
// unheard); without, each loses both. Either way each talker's jitter buffer
// becomes fresh; the rings keep their samples. Talkers that come later are
// made to match.
void set_playback_rate(VoiceState& voice, std::optional<std::uint32_t> device_rate);

// A fresh jitter buffer for every talker, decoders and converters kept: for
// a speaker stream that opens again after its audio server went away, so
// that the packets that piled up meanwhile (and the numbers evicted among
// them) do not hold the playout back; the next packet sets next_seq anew.
// Takes the table lock, then each talker's jitter lock, one at a time.
void restart_playout(VoiceState& voice);

}  // namespace desktop::voice
