#include "client/desktop/src/voice/voice_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace desktop::voice {
namespace {

using Entry = TalkerTable::Entry;
// Talkers to free once no lock is held any more.
using Released = std::vector<TalkerHandle>;

// Time passed since `since`; zero when the clock has not moved past it.
Instant::duration passed(Instant now, Instant since) {
  return now > since ? now - since : Instant::duration::zero();
}

Entry* find_entry(TalkerTable& table, std::int64_t session) {
  auto it = std::find_if(table.entries.begin(), table.entries.end(),
                         [session](const Entry& e) { return e.session == session; });
  return it == table.entries.end() ? nullptr : &*it;
}

// Moves the talker of `e` out of the table: to `retired` while a speaker
// callback or a command still holds it, else to `released`.
void retire(TalkerTable& table, Entry& e, Released* released) {
  (e.talker.use_count() > 1 ? table.retired : *released).push_back(std::move(e.talker));
}

// Frees retired talkers that nobody else holds any more and retires those
// silent for kTalkerForget. Handles are copied only from `entries` under the
// table lock, so a retired handle's count can only fall.
void forget_silent(TalkerTable& table, Instant now, Released* released) {
  std::erase_if(table.retired, [&](TalkerHandle& t) {
    if (t.use_count() > 1) return false;
    released->push_back(std::move(t));
    return true;
  });
  std::erase_if(table.entries, [&](Entry& e) {
    if (passed(now, e.last_packet) < kTalkerForget) return false;
    retire(table, e, released);
    return true;
  });
}

const UserVolume* volume_of(const TalkerTable& table, std::int64_t session) {
  auto it = table.volumes.find(session);
  return it == table.volumes.end() ? nullptr : &it->second;
}

bool muted(const TalkerTable& table, std::int64_t session) {
  const UserVolume* v = volume_of(table, session);
  return v != nullptr && v->muted;
}

TalkerHandle make_talker(std::optional<std::uint32_t> device_rate) {
  auto talker = std::make_shared<Talker>();
  if (!device_rate) return talker;
  auto codec = make_talker_codec(*device_rate);
  if (!codec.ok()) return talker;  // unheard, as playback without a decoder
  talker->converter.value = std::move(codec.value().converter);
  talker->decoder.value = std::move(codec.value().decoder);
  return talker;
}

// The talker of `session` for a packet arriving `now`, made when the session
// is new (none when the table is full); `restart` tells whether its last
// packet came kTalkerRestart ago or longer. The codec of a new talker is made
// without the table lock; a talker made while a playback command changed the
// rate is made again.
TalkerHandle arrive(VoiceState& voice, std::int64_t session, Instant now, bool* restart, Released* released) {
  for (;;) {
    std::optional<std::uint32_t> rate;
    std::uint64_t generation;
    {
      std::lock_guard lock(voice.talkers.mu);
      TalkerTable& table = voice.talkers.value;
      forget_silent(table, now, released);
      if (muted(table, session)) return nullptr;  // dropped before any decoder is made for it
      if (Entry* e = find_entry(table, session)) {
        *restart = passed(now, e->last_packet) >= kTalkerRestart;
        e->last_packet = now;
        return e->talker;
      }
      if (table.entries.size() >= kMaxTalkers) return nullptr;  // dropped until one is forgotten
      rate = table.device_rate;
      generation = table.generation;
    }
    TalkerHandle made = make_talker(rate);
    std::lock_guard lock(voice.talkers.mu);
    TalkerTable& table = voice.talkers.value;
    if (muted(table, session)) {  // muted meanwhile
      released->push_back(std::move(made));
      return nullptr;
    }
    if (table.generation == generation && find_entry(table, session) == nullptr &&
        table.entries.size() < kMaxTalkers) {
      if (const UserVolume* v = volume_of(table, session)) made->gain.store(v->gain, std::memory_order_relaxed);
      table.entries.push_back({session, now, made});
      *restart = false;
      return made;
    }
    released->push_back(std::move(made));  // the table changed meanwhile: look again
  }
}

// Both kinds of packet: `last` marks the one that ends its burst.
void push_packet(VoiceState& voice, std::int64_t session, std::int64_t sequence, std::span<const std::uint8_t> data,
                 bool last) {
  Released released;  // destroyed last, with no lock held
  std::vector<std::uint8_t> bytes(data.begin(), data.end());  // copied before the locks
  const Instant now = voice.clock();
  bool restart = false;
  const TalkerHandle talker = arrive(voice, session, now, &restart, &released);
  if (!talker) return;

  std::lock_guard lock(talker->jitter.mu);
  JitterState& jitter = talker->jitter.value;
  if (restart) jitter = JitterState{};
  if (jitter.ended_below && sequence < *jitter.ended_below) return;  // of the burst that ended
  if (!jitter.next_seq) {
    jitter.next_seq = sequence;
    jitter.first_arrival = now;
  }
  if (sequence < *jitter.next_seq) return;  // late
  if (jitter.packets.size() >= kMaxQueuedPackets) {
    const std::int64_t evicted = jitter.packets.begin()->first;
    jitter.packets.erase(jitter.packets.begin());
    // A packet thrown away is never waited for, nor is any number below it:
    // a playout that waited 60 ms for each of them would fall further behind
    // with every packet that comes, and a talker who talks on would not be
    // heard again until they pause. The playout goes on from the number
    // after it, or from `sequence` when that is lower; every packet left
    // lies above `evicted`. The smallest of 200 numbers is below the
    // largest, so + 1 fits.
    jitter.next_seq = std::min(evicted + 1, sequence);
    jitter.gap_since.reset();
  }
  jitter.packets.insert_or_assign(sequence, std::move(bytes));
  if (last && (!jitter.end_seq || sequence < *jitter.end_seq)) jitter.end_seq = sequence;
}

}  // namespace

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

void push_voice_packet(const platform::AppHandle& app, std::int64_t session, std::int64_t sequence,
                       std::span<const std::uint8_t> data) {
  VoiceState* voice = app->state().Get<VoiceState>();
  if (voice == nullptr) return;  // not placed yet
  push_packet(*voice, session, sequence, data, false);
}

void push_voice_packet(VoiceState& voice, std::int64_t session, std::int64_t sequence,
                       std::span<const std::uint8_t> data) {
  push_packet(voice, session, sequence, data, false);
}

void push_last_voice_packet(const platform::AppHandle& app, std::int64_t session, std::int64_t sequence,
                            std::span<const std::uint8_t> data) {
  VoiceState* voice = app->state().Get<VoiceState>();
  if (voice == nullptr) return;  // not placed yet
  push_packet(*voice, session, sequence, data, true);
}

void push_last_voice_packet(VoiceState& voice, std::int64_t session, std::int64_t sequence,
                            std::span<const std::uint8_t> data) {
  push_packet(voice, session, sequence, data, true);
}

TalkerHandle find_talker(VoiceState& voice, std::int64_t session) {
  std::lock_guard lock(voice.talkers.mu);
  Entry* e = find_entry(voice.talkers.value, session);
  return e == nullptr ? nullptr : e->talker;
}

std::size_t snapshot_talkers(VoiceState& voice, std::span<TalkerHandle, kMaxTalkers> out) {
  std::lock_guard lock(voice.talkers.mu);
  const std::vector<Entry>& entries = voice.talkers.value.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) out[i] = entries[i].talker;
  return entries.size();
}

float user_gain_from_db(double db) {
  if (db <= kSilentUserDb) return 0.0f;
  if (db == 0.0) return 1.0f;
  return std::min(static_cast<float>(std::pow(10.0, db / 20.0)), kMaxUserGain);
}

platform::Status set_user_volume(VoiceState& voice, std::int64_t session, UserVolume volume) {
  volume.gain = std::clamp(volume.gain, 0.0f, kMaxUserGain);
  Released released;  // destroyed last, with no lock held
  std::lock_guard lock(voice.talkers.mu);
  TalkerTable& table = voice.talkers.value;
  auto it = table.volumes.find(session);
  if (volume == UserVolume{}) {
    if (it != table.volumes.end()) table.volumes.erase(it);
  } else if (it != table.volumes.end()) {
    it->second = volume;
  } else {
    if (table.volumes.size() >= kMaxUserVolumes) return platform::Fail("too many user volumes");
    table.volumes.emplace(session, volume);
  }
  Entry* e = find_entry(table, session);
  if (e == nullptr) return platform::Ok();
  e->talker->gain.store(volume.gain, std::memory_order_relaxed);
  if (volume.muted) {
    e->talker->muted.store(true, std::memory_order_relaxed);
    retire(table, *e, &released);
    std::erase_if(table.entries, [](const Entry& entry) { return entry.talker == nullptr; });
  }
  return platform::Ok();
}

UserVolume user_volume(VoiceState& voice, std::int64_t session) {
  std::lock_guard lock(voice.talkers.mu);
  const UserVolume* v = volume_of(voice.talkers.value, session);
  return v == nullptr ? UserVolume{} : *v;
}

platform::Result<TalkerCodec> make_talker_codec(std::uint32_t device_rate) {
  TalkerCodec codec;
  if (device_rate != static_cast<std::uint32_t>(kCodecRate)) {
    auto built = build_resampler(static_cast<double>(device_rate) / kCodecRate, kFrameSamples);
    if (!built.ok()) return platform::Fail("could not build playback resampler: " + built.error());
    codec.converter.emplace(std::move(built).value());
  }
  auto decoder = Decoder::Create();
  if (!decoder.ok()) return platform::Fail("could not create Opus decoder: " + decoder.error());
  codec.decoder.emplace(std::move(decoder).value());
  return codec;
}

void set_playback_rate(VoiceState& voice, std::optional<std::uint32_t> device_rate) {
  std::vector<TalkerHandle> talkers;
  {
    std::lock_guard lock(voice.talkers.mu);
    TalkerTable& table = voice.talkers.value;
    table.device_rate = device_rate;
    ++table.generation;
    for (const Entry& e : table.entries) talkers.push_back(e.talker);
  }
  for (const TalkerHandle& talker : talkers) {
    TalkerCodec codec;
    if (device_rate) {
      if (auto made = make_talker_codec(*device_rate); made.ok()) codec = std::move(made).value();
    }
    {
      std::lock_guard lock(talker->converter.mu);
      std::swap(talker->converter.value, codec.converter);
    }
    {
      std::lock_guard lock(talker->decoder.mu);
      std::swap(talker->decoder.value, codec.decoder);
    }
    std::lock_guard lock(talker->jitter.mu);
    talker->jitter.value = JitterState{};
  }  // the old converters and decoders go here, with no lock held
}

void restart_playout(VoiceState& voice) {
  std::array<TalkerHandle, kMaxTalkers> talkers;
  const std::size_t count = snapshot_talkers(voice, talkers);
  for (std::size_t t = 0; t < count; ++t) {
    std::lock_guard lock(talkers[t]->jitter.mu);
    talkers[t]->jitter.value = JitterState{};
  }
}

}  // namespace desktop::voice
