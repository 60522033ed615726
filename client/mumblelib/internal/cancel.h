// The cancellation of one connection: fired once, seen by every thread of
// that connection, and able to wake a thread that waits in poll(2).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "server/pkg/mumble/error/error.h"

namespace mumblelib::internal {

using mumble::Error;
using Clock = std::chrono::steady_clock;

class Cancel {
 public:
  // A signal that has not fired; fails only when the system refuses an
  // eventfd (the descriptor table is full).
  static Error New(std::shared_ptr<Cancel>* out);

  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  ~Cancel();

  // Fires the signal; later calls do nothing.
  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }

  // Sleeps until `deadline` or until the signal fires; true when it fired.
  bool WaitUntil(Clock::time_point deadline) const;

  // A descriptor that becomes readable once the signal has fired.
  int fd() const { return fd_; }

 private:
  explicit Cancel(int fd) : fd_(fd) {}

  std::atomic<bool> fired_{false};
  int fd_;
};

// What a wait on a descriptor ended with.
enum class WaitResult { Ready, Cancelled, TimedOut, Failed };

// Waits until `fd` reports one of `events` (POLLIN, POLLOUT), `cancel` fires
// or `deadline` passes (none: no limit). Interrupted waits are resumed. On
// Failed, errno holds the reason.
WaitResult WaitFor(int fd, short events, const Cancel& cancel,
                   std::optional<Clock::time_point> deadline);

}  // namespace mumblelib::internal
