/*
 * Due hands out the pending count only when a report is allowed, while Flush hands it out at any
 * time.
 */
#include "client/common/dropcount/dropcount.h"

namespace kivo {

std::uint64_t DropCount::Due(Clock::time_point now) {
  // With nothing pending, no report is made and the period is not restarted.
  if (pending_ == 0 || (reported_ && now - last_ < period_)) return 0;
  reported_ = true;
  last_ = now;
  return Flush();
}

std::uint64_t DropCount::Flush() {
  const std::uint64_t n = pending_;
  pending_ = 0;
  return n;
}

}  // namespace kivo
