/*
 * Owns descriptors and writes whole buffers to them. WriteAll loops over write() and calls
 * WaitWritable whenever a non-blocking descriptor is full. The two share one deadline that the
 * first wait sets.
 */
#include "client/common/fd/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kivo::fd {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` takes bytes again or has failed (the next write says
// which); 0, or the errno of the wait.
int WaitWritable(int fd, std::chrono::milliseconds limit, Clock::time_point* deadline) {
  // The deadline is set on the first wait, not at the call, and the zero time point marks it
  // unset. A negative limit, such as kNoLimit, never sets it.
  if (limit >= std::chrono::milliseconds::zero() && *deadline == Clock::time_point()) {
    *deadline = Clock::now() + limit;
  }
  for (;;) {
    int timeout = -1;
    if (limit >= std::chrono::milliseconds::zero()) {
      // Rounding up turns 0.4 ms left into a 1 ms poll, so the wait does not end early or spin at
      // zero.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      // The cap keeps the int timeout from overflowing on a very long limit.
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, timeout);
    // A ready count also covers POLLERR and POLLHUP. The next write turns those into an errno. A
    // count of 0 loops back, where `left` then reaches 0 and gives ETIMEDOUT.
    if (r > 0) return 0;
    if (r < 0 && errno != EINTR) return errno;
  }
}

}  // namespace

int UniqueFd::Release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::Reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Pipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // Both ends are emptied, which closes anything they held before, so a failure leaves no stale
    // descriptor.
    read_end->Reset();
    write_end->Reset();
    return errno;
  }
  read_end->Reset(fds[0]);
  write_end->Reset(fds[1]);
  return 0;
}

int WriteAll(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  Clock::time_point deadline{};  // set by the first wait
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // A write that takes nothing of a non-empty buffer would loop forever, so it ends as EIO.
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    // Only a full non-blocking descriptor gives EAGAIN. Any other errno ends the write.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int err = WaitWritable(fd, limit, &deadline); err != 0) return err;
  }
  return 0;
}

}  // namespace kivo::fd
