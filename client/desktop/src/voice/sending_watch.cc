/*
 * Runs SendingWatch's thread. Each pass of Run reads the change count, then the stop flag, then
 * `sending`, reports any difference from its last report, and sleeps until the count moves. The
 * destructor raises the stop flag and bumps the count itself, which wakes the thread for one last
 * pass.
 */
#include "client/desktop/src/voice/sending_watch.h"

#include <cstdint>
#include <utility>

#include "client/desktop/src/platform/tasks.h"

namespace desktop::voice {

SendingWatch::SendingWatch(std::shared_ptr<TransmitControl> control, Report report)
    : control_(std::move(control)), report_(std::move(report)) {
  thread_ = platform::start_thread([this] { Run(); });
}

SendingWatch::~SendingWatch() {
  stop_.store(true, std::memory_order_release);
  control_->sending_changes.fetch_add(1, std::memory_order_release);
  control_->sending_changes.notify_all();
  thread_.join();
}

void SendingWatch::Run() {
  bool reported = false;
  for (;;) {
    const std::uint32_t seen = control_->sending_changes.load(std::memory_order_acquire);
    // read before `sending`, so that a stop sees every change made before it
    const bool stopping = stop_.load(std::memory_order_acquire);
    const bool sending = control_->sending.load(std::memory_order_acquire);
    if (sending != reported) {
      reported = sending;
      report_(sending);
    }
    if (stopping) return;
    // The wait returns at once if the count has already moved past `seen`, so a change made
    // between the load and this call is not missed.
    control_->sending_changes.wait(seen, std::memory_order_acquire);
  }
}

}  // namespace desktop::voice
