// Frames on their way to the connection's writer, the one thread that writes
// to the control connection once it is up. Control messages (self-mute and
// self-deafen, the keepalive Ping, the CryptSetup reply) keep their order and
// go ahead of voice; tunnel voice keeps only the newest packets. So no caller
// ever waits for a server that stops reading, a message a user asked for is
// never lost behind voice, and voice sent after a stall is the latest, not
// the oldest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "client/common/dropcount/dropcount.h"
#include "server/pkg/mumble/protocol/protocol.h"

namespace mumblelib::internal {

// One second of 10 ms frames. The front reads its input far faster than the
// writer writes TLS frames, so frames that were held up on their way here
// (the desktop's uplink or the scheduler pausing for a while) arrive as one
// burst that the queue must take whole; a connection stuck for longer than
// this keeps only the newest second of voice.
inline constexpr std::size_t kTunnelQueueFrames = 100;

// Control messages that may wait at once. Far more than a user can ask for
// before the read time-out ends a stuck connection; it only keeps a flood of
// requests from growing the queue without end.
inline constexpr std::size_t kControlQueueFrames = 1024;

// Safe for use by several threads at once. Its lock is held only inside
// these calls and nothing else is locked under it.
class WriteQueue {
 public:
  using Packet = std::vector<std::uint8_t>;
  struct Frame {
    mumble::protocol::MessageType type = mumble::protocol::MessageUDPTunnel;
    Packet payload;
  };

  enum class PushResult { Queued, Full, Closed };

  explicit WriteQueue(std::size_t voice_capacity = kTunnelQueueFrames,
                      std::size_t control_capacity = kControlQueueFrames)
      : voiceCapacity_(voice_capacity), controlCapacity_(control_capacity) {}

  // Queues a control message behind the control messages already waiting and
  // ahead of all voice. Nothing is dropped to make room: with
  // `control_capacity` waiting already it is refused (Full).
  PushResult PushControl(mumble::protocol::MessageType type, Packet payload);

  // Queues one tunnel voice packet; with `voice_capacity` packets waiting
  // already, the oldest is dropped and counted. Discards it once the queue is
  // closed.
  void PushVoice(Packet packet);

  // Waits for the next frame and takes it: the oldest control message, else
  // the oldest voice packet. False once the queue is closed (frames still
  // waiting are then discarded).
  bool Pop(Frame* frame);

  // Ends the queue: wakes a waiting Pop for good. Later calls do nothing.
  void Close();

  // Voice drops to report now: DropCount::Due with the period of one second.
  std::uint64_t DropsDue(kivo::DropCount::Clock::time_point now);
  // Voice drops not reported yet, whatever the time.
  std::uint64_t DropsUnreported();

 private:
  const std::size_t voiceCapacity_;
  const std::size_t controlCapacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> control_;
  std::deque<Packet> voice_;
  bool closed_ = false;
  kivo::DropCount drops_{std::chrono::seconds(1)};
};

}  // namespace mumblelib::internal
