// Counting what a real-time path drops (voice frames that found no room) and
// telling when to say so, so that a long stall costs a diagnostic line a
// period instead of one per dropped item.
#pragma once

#include <chrono>
#include <cstdint>

namespace kivo {

// Not safe for use by several threads at once; the owner locks.
class DropCount {
 public:
  using Clock = std::chrono::steady_clock;

  // Reports come at most once per `period`; the first one comes at once.
  explicit DropCount(Clock::duration period) : period_(period) {}

  void Add() { ++pending_; }

  // The drops counted since the last report when there are any and `period`
  // has passed since that report (or none was made); they then count as
  // reported. 0 otherwise.
  std::uint64_t Due(Clock::time_point now);

  // Every drop not yet reported, whatever the time; they then count as
  // reported.
  std::uint64_t Flush();

 private:
  Clock::duration period_;
  std::uint64_t pending_ = 0;
  bool reported_ = false;
  Clock::time_point last_{};
};

}  // namespace kivo
