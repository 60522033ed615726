/*
 * Feeds the connection's writer from two queues under one mutex and condition variable. Control
 * frames are bounded and refused when full, while voice is bounded by evicting and counting its
 * oldest packet. Pop always serves control before voice, and Close wakes every waiter and empties
 * both queues.
 */
#include "client/mumblelib/internal/writequeue.h"

#include <utility>

namespace mumblelib::internal {

WriteQueue::PushResult WriteQueue::PushControl(mumble::protocol::MessageType type, Packet payload) {
  std::lock_guard lock(mu_);
  if (closed_) return PushResult::Closed;
  // Control messages are refused rather than evicted, so queued messages are never lost and their
  // order holds; the caller sees Full.
  if (control_.size() >= controlCapacity_) return PushResult::Full;
  control_.push_back(Frame{type, std::move(payload)});
  cv_.notify_one();
  return PushResult::Queued;
}

void WriteQueue::PushVoice(Packet packet) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Only voice is evicted, and only voice evictions reach drops_, so the counts cover voice alone.
  if (voice_.size() >= voiceCapacity_) {
    voice_.pop_front();
    drops_.Add();
  }
  voice_.push_back(std::move(packet));
  cv_.notify_one();
}

bool WriteQueue::Pop(Frame* frame) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !control_.empty() || !voice_.empty(); });
  if (closed_) return false;
  // Control always wins: voice moves only once no control message is waiting, however long the
  // voice has waited.
  if (!control_.empty()) {
    *frame = std::move(control_.front());
    control_.pop_front();
  } else {
    // Voice is stored as bare payloads, so the frame's type is set here; it might otherwise keep
    // an earlier frame's type.
    frame->type = mumble::protocol::MessageUDPTunnel;
    frame->payload = std::move(voice_.front());
    voice_.pop_front();
  }
  return true;
}

void WriteQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  control_.clear();
  voice_.clear();
  cv_.notify_all();
}

std::uint64_t WriteQueue::DropsDue(kivo::DropCount::Clock::time_point now) {
  std::lock_guard lock(mu_);
  return drops_.Due(now);
}

std::uint64_t WriteQueue::DropsUnreported() {
  std::lock_guard lock(mu_);
  return drops_.Flush();
}

}  // namespace mumblelib::internal
