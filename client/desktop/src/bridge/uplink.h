// The voice uplink: encoded microphone frames, taken off the frame queue one
// by one and written to the sidecar as "send_voice" lines, with no id and no
// reply awaited.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/desktop/src/platform/app.h"
#include "client/desktop/src/platform/frame_queue.h"

namespace desktop::bridge {

// The line for one frame: {"cmd":"send_voice","opus_b64":"<base64>"} and a
// line feed, with padded standard base64 and no white space.
std::string send_voice_line(std::span<const std::uint8_t> frame);
// The same with `last`: {"cmd":"send_voice","last":true,"opus_b64":"..."},
// the frame that ends a burst; without, the line above.
std::string send_voice_line(std::span<const std::uint8_t> frame, bool last);

// How long a frame waits for room in the sidecar's input, and how often the
// frames dropped for want of it are reported.
inline constexpr std::chrono::milliseconds kSidecarStallLimit{1000};
inline constexpr std::chrono::seconds kDropReportPeriod{1};

// Takes every frame off `frames`, in order, and writes its line to the
// sidecar (an empty item is no frame: it marks the frame after it as the
// last of a burst), starting the sidecar first when none runs. A frame is written
// whole or lost: when the sidecar cannot be started, has ended meanwhile or
// the write fails, the frame is dropped without a word and the next one tries
// again.
//
// Voice never waits in front of a request: `BridgeState.child` is held only
// for writes that do not wait. When the sidecar's input is full, the frame
// waits for room without the lock, up to kSidecarStallLimit; a frame that
// finds none by then is dropped, and while the sidecar still takes nothing
// later frames are dropped at once. Those drops are counted and reported as
// "[voice] sidecar is not taking voice, frames dropped: N" lines, at most one
// per kDropReportPeriod, and the rest when the task ends.
//
// Returns once the queue is closed and every queued frame was taken.
void voice_uplink_task(platform::AppHandle app, platform::FrameQueue::Receiver frames);

}  // namespace desktop::bridge
