/*
 * A one-shot cancellation signal built on a nonblocking eventfd: Fire sets an atomic flag and
 * writes the eventfd, so both a flag check and poll(2) can see it. WaitUntil sleeps on the eventfd
 * alone, while WaitFor polls a caller's descriptor together with it, so a Fire from another thread
 * ends either wait. Both recheck the flag and the time left on each turn of their loop.
 */
#include "client/mumblelib/internal/cancel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace mumblelib::internal {

Error Cancel::New(std::shared_ptr<Cancel>* out) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error::New(std::string("mumblelib: eventfd: ") + std::strerror(errno));
  out->reset(new Cancel(fd));
  return Error();
}

Cancel::~Cancel() { ::close(fd_); }

void Cancel::Fire() {
  // The exchange lets only the first caller write, so the counter is written at most once.
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  std::uint64_t one = 1;
  // The counter cannot overflow with a single write; nothing to do on failure.
  [[maybe_unused]] ssize_t r = ::write(fd_, &one, sizeof one);
}

bool Cancel::WaitUntil(Clock::time_point deadline) const {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    if (Fired()) return true;
    // Rounded up so that a deadline 0.3 ms away waits 1 ms instead of spinning with a zero
    // timeout; the clamp keeps the count inside an int.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (r > 0) return true;
  }
}

WaitResult WaitFor(int fd, short events, const Cancel& cancel,
                   std::optional<Clock::time_point> deadline) {
  pollfd p[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
  for (;;) {
    if (cancel.Fired()) return WaitResult::Cancelled;
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return WaitResult::TimedOut;
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    int r = ::poll(p, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Failed;
    }
    // Checked before p[0], so when both descriptors are ready cancellation wins.
    if (p[1].revents != 0) return WaitResult::Cancelled;
    // Errors and hang-ups count as ready: the next call on fd reports them.
    if (p[0].revents != 0) return WaitResult::Ready;
  }
}

}  // namespace mumblelib::internal
