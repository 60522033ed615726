// The queue that carries encoded voice frames from the microphone's capture
// pipeline to the voice uplink, which writes them to the sidecar.
#pragma once

#include <cstdint>
#include <vector>

#include "client/desktop/src/platform/thread_queue.h"

namespace desktop::platform {

// Unbounded, with one sender (the capture pipeline) and one receiver (the
// uplink); frames leave in the order they were sent. An item is one Opus
// packet of 1 to 4000 bytes holding 10 ms of 48 kHz mono audio, without
// header or sequence number; an empty item is no packet but marks the one
// after it as the last of a burst.
using FrameQueue = ThreadQueue<std::vector<std::uint8_t>>;

}  // namespace desktop::platform
