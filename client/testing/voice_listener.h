// Another client on murmurd: a kivo-bridge connected under a name of its
// own that keeps each voice packet it hears, with the time it came, and
// decodes it when asked to. The voice suites and figure programs count and
// listen through it.
#pragma once

#include <opus/opus.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/testing/bridge_process.h"

namespace kivo::testing {

class VoiceListener {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether the packets' audio is decoded and kept, or only counted (a long
  // call keeps no audio).
  enum class Keep { kAudio, kCount };

  // Connects `bridge_path` to murmurd on 127.0.0.1:`port`, trusting
  // `ca_file`, as `name`; throws std::runtime_error when it does not reach
  // Connected within `connect_limit`.
  VoiceListener(const std::string& bridge_path, int port, const std::string& ca_file, const std::string& name,
                Keep keep = Keep::kAudio, std::chrono::milliseconds connect_limit = std::chrono::seconds(15));
  ~VoiceListener();
  VoiceListener(const VoiceListener&) = delete;
  VoiceListener& operator=(const VoiceListener&) = delete;

  // The voice packets heard so far.
  std::size_t Count() const { return count_; }
  // The decoded audio of the packets from the `from`-th on, in order.
  std::vector<std::int16_t> Audio(std::size_t from) const;
  // The decoded audio of the packets that came at or after `from`.
  std::vector<std::int16_t> AudioSince(Clock::time_point from) const;
  // Waits until nothing has come for `quiet`; false when packets keep
  // coming past `limit`.
  bool WaitQuiet(Clock::duration quiet, std::chrono::milliseconds limit) const;
  // The listener's own sidecar, to send through (SendJson may be called
  // from any thread).
  BridgeProcess& bridge() { return bridge_; }

 private:
  void Listen();

  BridgeProcess bridge_;
  const Keep keep_;
  OpusDecoder* decoder_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> count_{0};
  std::atomic<Clock::rep> last_;
  mutable std::mutex mu_;
  std::vector<std::pair<Clock::time_point, std::vector<std::int16_t>>> frames_;
  std::thread thread_;
};

}  // namespace kivo::testing
