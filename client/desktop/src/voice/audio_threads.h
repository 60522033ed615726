// The two audio threads of the voice engine: the microphone thread runs the
// capture pipeline on an input stream and hands its frames on; the speaker
// thread runs the playback callback on an output stream. The voice
// commands start each on a thread of its own with the device and stream
// configuration they chose, a copy of the application handle, the receiving
// side of a stop queue and the sending side of a ready queue.
//
// Each thread reports exactly once on its ready queue: success once its
// stream runs, or an error text (and then it ends at once). After success it
// waits until a stop message arrives or the stop queue has no sender left,
// then drops its stream (which waits for the stream's own thread) and ends.
// A report that nobody receives any more is lost without effect.
//
// A stream that ends by an error while the thread runs (its audio server
// restarted, its device went) is reopened on the device that `reopen` finds
// then (the voice commands' finder: the chosen device while the system has
// it, else the system's default): the thread looks at most once a second, and
// tries again each second, writing nothing more than the stream's own error
// line, until a new stream runs or the thread is stopped. The error callback
// only raises a flag; all reopening happens on the audio thread, which holds
// no lock of VoiceState meanwhile. Each attempt waits on the audio system for
// at most kReopenPeriod, so a stop waits no longer than that for an attempt.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/desktop/src/platform/app.h"
#include "client/desktop/src/platform/audio/audio.h"
#include "client/desktop/src/platform/thread_queue.h"
#include "client/desktop/src/platform/result.h"
#include "client/desktop/src/voice/capture.h"
#include "client/desktop/src/voice/voice_state.h"

namespace desktop::voice {

// The one report of an audio thread: success, or an error text for the page.
using ReadyQueue = platform::ThreadQueue<platform::Status>;

// What the microphone thread does with the receiving end of frame_queue once
// its stream runs: the program starts the voice uplink on it as a task of its
// own; tests take the frames themselves.
using FrameConsumer = std::function<void(platform::FrameQueue::Receiver frames)>;

// Where a stream opens: a device and a configuration.
struct AudioTarget {
  platform::audio::Device device;
  platform::audio::StreamConfig config;
};
// Finds the device and configuration for a reopen, waiting on the audio
// system no later than the deadline; fails when there is none yet.
using TargetFinder = std::function<platform::Result<AudioTarget>(platform::audio::Deadline)>;

// The stream an audio thread runs now, so that another thread can move it
// to another device as it runs: the audio thread places each stream that
// runs and takes it out before dropping it; a move holds the slot's lock
// for its whole wait on the audio system, so the stream stays meanwhile.
// The slot's lock is never taken inside the audio host's callbacks.
class StreamSlot {
 public:
  // Moves the stream to `device`; fails with the host's text, or "no stream
  // runs" while there is none.
  platform::Status MoveTo(const platform::audio::Device& device, platform::audio::Deadline deadline);
  // The id of the device the stream was opened on or last moved to; empty
  // while none runs.
  std::string device_id() const;
  // For the audio thread: `stream` (or none) runs now, on `device_id`.
  void Place(platform::audio::Stream* stream, std::string device_id);

 private:
  mutable std::mutex mu_;
  platform::audio::Stream* stream_ = nullptr;
  std::string device_id_;
};

// How often a failed stream is tried again, and each attempt's limit.
inline constexpr std::chrono::seconds kReopenPeriod{1};

// The body of the microphone thread. Builds the capture pipeline (its texts:
// "could not create Opus encoder: ...", "could not build capture resampler:
// ..."), opens the input stream ("could not open microphone stream: " + the
// audio layer's text) and starts it ("could not start microphone stream: "
// + the text); then reports success and hands the receiving end of
// frame_queue to `consume`, and only then. Stream errors become "[voice]
// capture stream error: " lines; the thread goes on waiting. Dropping the
// stream at stop closes frame_queue: its consumer still gets the frames
// queued before the end. A reopened stream has a pipeline and a
// frame_queue of its own, handed to `consume` in turn. The first open waits
// on the audio system until `open_by`; without `reopen` a failed stream
// stays stopped. The encoder follows `bitrate` (VoiceState's
// capture_bitrate; none: kFullBitrate throughout), and every pipeline
// sends through a gate on `transmit` (VoiceState's; none: every frame).
// Each stream that runs is placed in `slot` (none: nowhere).
void capture_thread_main(platform::audio::Device device, platform::audio::StreamConfig config,
                         StopQueue::Receiver stop_rx, ReadyQueue::Sender ready_tx, FrameConsumer consume,
                         platform::audio::Deadline open_by = platform::audio::Deadline::max(), TargetFinder reopen = {},
                         std::shared_ptr<const std::atomic<int>> bitrate = nullptr,
                         std::shared_ptr<TransmitControl> transmit = nullptr,
                         std::shared_ptr<StreamSlot> slot = nullptr);

// The body of the speaker thread. Opens the output stream, whose data
// callback runs on_playback_data on the VoiceState of `app` with the
// configuration's channel count ("could not open speaker stream: " + the
// library's text), and starts it ("could not start speaker stream: " + the
// text; the stream is closed). Stream errors become "[voice] playback
// stream error: " lines. Touches no lock of VoiceState itself. A reopened
// stream keeps the sample rate of the first, for which the talkers' decoders
// and converters are made (changing them is the start command's); the
// channel count is the new device's. Each stream that runs is placed in
// `slot` (none: nowhere).
void playback_thread_main(platform::audio::Device device, platform::audio::StreamConfig config, platform::AppHandle app,
                          StopQueue::Receiver stop_rx, ReadyQueue::Sender ready_tx,
                          platform::audio::Deadline open_by = platform::audio::Deadline::max(),
                          TargetFinder reopen = {}, std::shared_ptr<StreamSlot> slot = nullptr);

}  // namespace desktop::voice
