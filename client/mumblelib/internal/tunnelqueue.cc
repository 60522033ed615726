/*
 * Buffers tunnel packets for one consumer behind a single mutex and condition variable, keeping at
 * most `capacity_` of them. Push appends and, when the queue is full, evicts and counts the
 * oldest. Pop blocks until a packet arrives or Close runs, and the drop counts are read under the
 * same lock.
 */
#include "client/mumblelib/internal/tunnelqueue.h"

#include <utility>

namespace mumblelib::internal {

void TunnelQueue::Push(Packet packet) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (packets_.size() >= capacity_) {
    packets_.pop_front();
    drops_.Add();
  }
  packets_.push_back(std::move(packet));
  cv_.notify_one();
}

bool TunnelQueue::Pop(Packet* packet) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !packets_.empty(); });
  // Checked before taking a packet, so nothing comes out once closed, even if a Push raced in;
  // Close has already cleared what was waiting.
  if (closed_) return false;
  *packet = std::move(packets_.front());
  packets_.pop_front();
  return true;
}

void TunnelQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  packets_.clear();
  cv_.notify_all();
}

std::uint64_t TunnelQueue::DropsDue(kivo::DropCount::Clock::time_point now) {
  std::lock_guard lock(mu_);
  return drops_.Due(now);
}

std::uint64_t TunnelQueue::DropsUnreported() {
  std::lock_guard lock(mu_);
  return drops_.Flush();
}

}  // namespace mumblelib::internal
