#include "client/desktop/src/voice/playout.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/desktop/src/platform/diagnostics.h"

namespace desktop::voice {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kStartPackets = 3;
constexpr milliseconds kStartWait{60};
constexpr milliseconds kGapWait{60};
constexpr double kDropDepth = 5.0;
constexpr double kInsertDepth = 1.0;

// Time passed since `since`; zero when the clock has not moved past it.
Instant::duration passed(Instant now, Instant since) {
  return now > since ? now - since : Instant::duration::zero();
}

// h + by, held at the largest number: past it there is nothing to play.
std::int64_t advance(std::int64_t h, std::int64_t by) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return h > kMax - by ? kMax : h + by;
}

// Updates the trackers with level `l` and tells whether the frame is quiet:
// below a gate 1 % of the way from the floor to the peak.
bool track_level(JitterState& jitter, float l) {
  if (l >= jitter.level_peak) {
    jitter.level_peak = l;
  } else if (l <= jitter.level_floor) {
    jitter.level_floor = l;
  } else {
    jitter.level_peak = jitter.level_peak * 0.99f;
    jitter.level_floor = jitter.level_floor + l * 0.0001f;
  }
  float gate = jitter.level_floor + (jitter.level_peak - jitter.level_floor) * 0.01f;
  return l < gate;
}

// Before the first decode of a fresh jitter buffer: the decoder forgets
// the stream it decoded before.
void reset_decoder(Talker& talker) {
  std::lock_guard lock(talker.decoder.mu);
  if (talker.decoder.value) talker.decoder.value->Reset();
}

// The talker's burst ended with packet `end`: a fresh buffer, as after a
// restart (the start rule again, the decoder reset before the next decode),
// except that numbers up to `end` are now late. What is queued beyond it
// came from a next burst and stays. Allocates nothing: the queued entries
// keep their nodes.
void end_stream(JitterState& jitter, std::int64_t end, Instant now) {
  std::map<std::int64_t, std::vector<std::uint8_t>> later = std::move(jitter.packets);
  jitter = JitterState{};
  jitter.packets = std::move(later);
  jitter.ended_below = advance(end, 1);
  if (jitter.packets.empty()) return;
  jitter.next_seq = jitter.packets.begin()->first;
  jitter.first_arrival = now;
}

// After packet h was played with level `level` and depth `depth`: the
// trackers, then the quiet drop or insert. Takes the jitter lock again and
// works on whatever record it now holds.
void adapt_after_play(Talker& talker, std::int64_t h, double depth, float level) {
  std::unique_lock lock(talker.jitter.mu);
  JitterState& jitter = talker.jitter.value;
  bool quiet = track_level(jitter, level);
  if (quiet && depth > kDropDepth) {
    if (h == std::numeric_limits<std::int64_t>::max()) return;
    auto next = jitter.packets.extract(h + 1);
    if (next.empty()) return;
    jitter.next_seq = advance(h, 2);
    lock.unlock();
    decode_packet(talker, std::span<const std::uint8_t>(next.mapped()));  // advances the decoder only
    return;
  }
  if (quiet && depth < kInsertDepth) {
    lock.unlock();
    decode_and_queue(talker, std::nullopt);
  }
}

}  // namespace

void refill_playback_ring(VoiceState& voice, Talker& talker, std::size_t target) {
  for (;;) {
    {
      std::lock_guard ring(talker.ring.mu);
      if (talker.ring.value.size() >= target) return;
    }
    std::unique_lock lock(talker.jitter.mu);
    JitterState& jitter = talker.jitter.value;
    if (!jitter.next_seq) return;
    const std::int64_t h = *jitter.next_seq;
    // past the end without having played it (skipped in a quiet passage), or
    // at an end that came but was evicted: nothing of the burst is left
    if (jitter.end_seq && (h > *jitter.end_seq || (h == *jitter.end_seq && !jitter.packets.contains(h)))) {
      end_stream(jitter, *jitter.end_seq, voice.clock());
      continue;
    }
    if (!jitter.started) {
      bool waited = jitter.first_arrival && passed(voice.clock(), *jitter.first_arrival) >= kStartWait;
      // with the burst's end queued, nothing more is coming to wait for
      if (jitter.packets.size() < kStartPackets && !waited && !jitter.end_seq) return;
      jitter.started = true;
    }

    if (auto entry = jitter.packets.extract(h)) {
      if (jitter.end_seq == h) {  // the burst's last packet: played, and nothing after it
        const bool fresh = std::exchange(jitter.reset_decoder, false);
        end_stream(jitter, h, voice.clock());
        lock.unlock();
        if (fresh) reset_decoder(talker);
        decode_and_queue(talker, std::span<const std::uint8_t>(entry.mapped()));
        continue;
      }
      jitter.next_seq = advance(h, 1);
      jitter.gap_since.reset();
      const auto left = static_cast<double>(jitter.packets.size());
      jitter.depth = jitter.depth > left ? jitter.depth * 0.99 : left;
      const double depth = jitter.depth;
      const bool fresh = std::exchange(jitter.reset_decoder, false);
      lock.unlock();
      if (fresh) reset_decoder(talker);
      std::optional<float> level = decode_and_queue(talker, std::span<const std::uint8_t>(entry.mapped()));
      if (level) adapt_after_play(talker, h, depth, *level);
      continue;
    }

    // h is missing: wait for it unless a later packet shows it is lost.
    if (jitter.packets.upper_bound(h) == jitter.packets.end()) return;
    const Instant now = voice.clock();
    if (!jitter.gap_since) jitter.gap_since = now;
    if (passed(now, *jitter.gap_since) < kGapWait) return;
    jitter.next_seq = h + 1;  // a higher number is queued, so h + 1 fits
    jitter.gap_since.reset();
    const bool fresh = std::exchange(jitter.reset_decoder, false);
    lock.unlock();
    if (fresh) reset_decoder(talker);
    decode_and_queue(talker, std::nullopt);
  }
}

std::optional<float> decode_and_queue(Talker& talker, Packet packet) {
  std::optional<DecodedFrame> frame = decode_packet(talker, packet);
  if (!frame) return std::nullopt;
  std::vector<std::int16_t> samples = std::move(frame->samples);
  {
    std::unique_lock lock(talker.converter.mu);
    if (talker.converter.value) {
      auto converted = resample_block(*talker.converter.value, samples);
      if (!converted.ok()) {
        std::string text = converted.error();
        lock.unlock();
        platform::write_line("[voice] playback resample failed, dropping frame: " + text);
        return frame->level;
      }
      samples = std::move(converted).value();
    }
  }
  {
    std::lock_guard lock(talker.ring.mu);
    std::deque<std::int16_t>& ring = talker.ring.value;
    ring.insert(ring.end(), samples.begin(), samples.end());
    if (ring.size() > kRingCapacity) {
      ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() - kRingCapacity));
    }
  }
  return frame->level;
}

std::optional<DecodedFrame> decode_packet(Talker& talker, Packet packet) {
  std::vector<std::int16_t> pcm(kFrameSamples, 0);
  const unsigned char* data = nullptr;  // none: the decoder conceals one frame
  opus_int32 length = 0;
  if (packet && !packet->empty()) {
    if (packet->size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) return std::nullopt;
    data = packet->data();
    length = static_cast<opus_int32>(packet->size());
  }
  int decoded;
  {
    std::lock_guard lock(talker.decoder.mu);
    if (!talker.decoder.value) return std::nullopt;
    const Decoder& decoder = *talker.decoder.value;
    decoded = opus_decode(decoder.get(), data, length, pcm.data(), kFrameSamples / decoder.channels(), 0);
  }
  if (decoded < 0) return std::nullopt;  // corrupt, or more than 10 ms

  const auto n = std::min<std::size_t>(static_cast<std::size_t>(decoded), kFrameSamples);
  pcm.resize(n);
  double sum = 0.0;
  for (std::int16_t s : pcm) sum += static_cast<double>(s) * static_cast<double>(s);
  const float level = n == 0 ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
  return DecodedFrame{std::move(pcm), level};
}

}  // namespace desktop::voice
