/*
 * Connects one listener through a bridge process, waits until it reports connected, then a
 * background thread collects voice_packet events. Each event updates the count and the arrival
 * time of the last packet; with Keep::kAudio each packet is also decoded from Opus to mono 48 kHz
 * PCM and kept with its arrival time. Readers take mu_ to gather audio by index or by time, and
 * WaitQuiet polls the last arrival. The destructor stops and joins the thread before destroying
 * the decoder.
 */
#include "client/testing/voice_listener.h"

#include <algorithm>
#include <stdexcept>

#include "client/common/base64/base64.h"

namespace kivo::testing {

using namespace std::chrono_literals;

namespace {
constexpr int kMaxFrameSamples = 5760;  // 120 ms at 48 kHz, Opus's longest frame
}

VoiceListener::VoiceListener(const std::string& bridge_path, int port, const std::string& ca_file,
                             const std::string& name, Keep keep, std::chrono::milliseconds connect_limit)
    : bridge_(bridge_path, {{"SSL_CERT_FILE", ca_file}}), keep_(keep), last_(Clock::now().time_since_epoch().count()) {
  bridge_.SendJson(
      {{"cmd", "connect"}, {"id", 1}, {"host", "127.0.0.1"}, {"port", port}, {"username", name}, {"password", ""}});
  // Throws with the bridge's transcript when the awaited state does not come within connect_limit.
  if (!bridge_.WaitForState(3, connect_limit))
    throw std::runtime_error(name + " did not connect: " + bridge_.Transcript());
  if (keep_ == Keep::kAudio) {
    int error = 0;
    decoder_ = opus_decoder_create(48000, 1, &error);
    if (decoder_ == nullptr) throw std::runtime_error(name + ": no Opus decoder");
  }
  thread_ = std::thread([this] { Listen(); });
}

VoiceListener::~VoiceListener() {
  stop_ = true;
  thread_.join();
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

void VoiceListener::Listen() {
  while (!stop_) {
    // The 100 ms wait bounds how long the destructor waits for stop_ to be seen.
    auto line = bridge_.WaitForEvent("voice_packet", 100ms);
    if (!line) continue;
    const Clock::time_point at = Clock::now();
    if (keep_ == Keep::kAudio) {
      std::vector<std::uint8_t> packet;
      // Packets whose base64 does not decode are skipped and not counted.
      if (!base64::Decode(line->json.value("data", ""), &packet)) continue;
      std::vector<std::int16_t> pcm(kMaxFrameSamples);
      const int n =
          opus_decode(decoder_, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(), kMaxFrameSamples, 0);
      // Undecodable packets are skipped too, so in audio mode count_ counts only decoded ones.
      if (n <= 0) continue;
      pcm.resize(static_cast<std::size_t>(n));
      std::lock_guard lock(mu_);
      frames_.emplace_back(at, std::move(pcm));
    }
    last_ = at.time_since_epoch().count();
    ++count_;
  }
}

// Concatenates packets from index `from` on; an index past the end gives empty audio.
std::vector<std::int16_t> VoiceListener::Audio(std::size_t from) const {
  std::lock_guard lock(mu_);
  std::vector<std::int16_t> out;
  for (std::size_t i = from; i < frames_.size(); ++i)
    out.insert(out.end(), frames_[i].second.begin(), frames_[i].second.end());
  return out;
}

std::vector<std::int16_t> VoiceListener::AudioSince(Clock::time_point from) const {
  std::lock_guard lock(mu_);
  std::vector<std::int16_t> out;
  for (const auto& [at, pcm] : frames_) {
    if (at >= from) out.insert(out.end(), pcm.begin(), pcm.end());
  }
  return out;
}

bool VoiceListener::WaitQuiet(Clock::duration quiet, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Quiet once the time since the last packet reaches `quiet`; checked every 20 ms until the
    // deadline.
    if (Clock::now() - Clock::time_point(Clock::duration(last_.load())) >= quiet) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace kivo::testing
