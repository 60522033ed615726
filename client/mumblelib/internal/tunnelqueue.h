// Tunnel voice on its way to the connection's writer: a small queue that
// keeps the newest packets, so that a control connection that cannot take
// voice at once never holds up the caller, and voice sent after a stall is
// the latest, not the oldest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "client/common/dropcount/dropcount.h"

namespace mumblelib::internal {

// One second of 10 ms frames. The front reads its input far faster than the
// writer writes TLS frames, so frames that were held up on their way here
// (the desktop's uplink or the scheduler pausing for a while) arrive as one
// burst that the queue must take whole; a connection stuck for longer than
// this keeps only the newest second of voice.
inline constexpr std::size_t kTunnelQueueFrames = 100;

// Safe for use by several threads at once. Its lock is held only inside
// these calls and nothing else is locked under it.
class TunnelQueue {
 public:
  using Packet = std::vector<std::uint8_t>;

  explicit TunnelQueue(std::size_t capacity = kTunnelQueueFrames) : capacity_(capacity) {}

  // Queues `packet`; with `capacity` packets waiting already, the oldest is
  // dropped and counted. Discards it once the queue is closed.
  void Push(Packet packet);

  // Waits for the oldest packet and takes it; false once the queue is closed
  // (packets still waiting are then discarded).
  bool Pop(Packet* packet);

  // Ends the queue: wakes a waiting Pop for good. Later calls do nothing.
  void Close();

  // Drops to report now: DropCount::Due with the period of one second.
  std::uint64_t DropsDue(kivo::DropCount::Clock::time_point now);
  // Drops not reported yet, whatever the time.
  std::uint64_t DropsUnreported();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> packets_;
  bool closed_ = false;
  kivo::DropCount drops_{std::chrono::seconds(1)};
};

}  // namespace mumblelib::internal
