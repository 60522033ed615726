// Tells, off the audio thread, when the microphone's voice starts and stops
// being sent: a thread of its own sleeps on TransmitControl's change count
// and reports each change of `sending` it finds, so that the gate's thread
// (the audio callback) only bumps an atomic and wakes it, with no lock and
// no allocation, and only on an edge. A thread that polled would wake tens
// of times a second for nothing and still report late; one woken per edge
// costs nothing between edges and reports within a wake-up.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "client/desktop/src/voice/transmit.h"

namespace desktop::voice {

class SendingWatch {
 public:
  // Called on the watch's thread with the new state, once per change seen:
  // true first (the watch starts from "not sending"), then alternating.
  // Changes that come and go before the thread wakes are not reported.
  using Report = std::function<void(bool sending)>;

  // Starts the thread; ends the program when no thread can be made.
  SendingWatch(std::shared_ptr<TransmitControl> control, Report report);
  SendingWatch(const SendingWatch&) = delete;
  SendingWatch& operator=(const SendingWatch&) = delete;
  // Reports the state as it is now if it differs from the last report (set
  // `sending` false first to end on "not sending"), then stops the thread
  // and waits for it. Must not run on the thread itself (from `report`).
  ~SendingWatch();

 private:
  void Run();

  std::shared_ptr<TransmitControl> control_;
  Report report_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace desktop::voice
