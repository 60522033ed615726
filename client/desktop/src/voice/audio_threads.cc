#include "client/desktop/src/voice/audio_threads.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/desktop/src/voice/playback.h"

namespace desktop::voice {
namespace {

namespace audio = platform::audio;
using Clock = std::chrono::steady_clock;

// Raised by a stream's error callback: a store, no lock, no allocation.
using FailedFlag = std::shared_ptr<std::atomic<bool>>;

class CaptureHandler final : public audio::InputHandler {
 public:
  CaptureHandler(CapturePipeline pipeline, FailedFlag failed)
      : pipeline_(std::move(pipeline)), failed_(std::move(failed)) {}
  void OnData(std::span<const float> samples) override { on_capture_data(pipeline_, samples); }
  void OnError(std::string_view text) override {
    on_capture_error(text);
    failed_->store(true);
  }

 private:
  CapturePipeline pipeline_;
  FailedFlag failed_;
};

class PlaybackHandler final : public audio::OutputHandler {
 public:
  PlaybackHandler(platform::AppHandle app, std::size_t channels, FailedFlag failed)
      : app_(std::move(app)), channels_(channels), failed_(std::move(failed)) {}
  void OnData(std::span<float> buffer) override {
    VoiceState* voice = app_->state().Get<VoiceState>();
    if (voice == nullptr) {  // placed at start-up, so never; silence rather than a crash
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      return;
    }
    on_playback_data(*voice, channels_, buffer);
  }
  void OnError(std::string_view text) override {
    on_playback_error(text);
    failed_->store(true);
  }

 private:
  platform::AppHandle app_;
  std::size_t channels_;
  FailedFlag failed_;
};

// A stream that runs, with the flag its error callback raises and the
// device it runs on.
struct Running {
  std::unique_ptr<audio::Stream> stream;
  FailedFlag failed;
  std::string device_id;
};

// Keeps `slot` (when there is one) showing the stream that runs.
void place(const std::shared_ptr<StreamSlot>& slot, const Running& running) {
  if (slot) slot->Place(running.stream.get(), running.device_id);
}

// Starts a freshly built stream: "could not open <what> stream: ..." or
// "could not start <what> stream: ..." (the stream then dropped), or the
// running stream.
platform::Result<Running> start_stream(platform::Result<std::unique_ptr<audio::Stream>> built, FailedFlag failed,
                                       std::string_view what, const audio::Device& device, audio::Deadline deadline) {
  if (!built.ok()) return platform::Fail("could not open " + std::string(what) + " stream: " + built.error());
  std::unique_ptr<audio::Stream> stream = std::move(built).value();
  platform::Status played = stream->Play(deadline);
  if (!played.ok()) return platform::Fail("could not start " + std::string(what) + " stream: " + played.error());
  return Running{std::move(stream), std::move(failed), device.id};
}

// Waits for stop with `running` open; while it has failed, tries
// `open_again` (given an attempt's deadline; a running stream or nothing)
// once every kReopenPeriod until one runs.
template <class OpenAgain>
void run_until_stop(StopQueue::Receiver& stop_rx, Running running, const TargetFinder& reopen,
                    const std::shared_ptr<StreamSlot>& slot, OpenAgain open_again) {
  place(slot, running);
  for (;;) {
    StopMessage message;
    if (stop_rx.RecvUntil(Clock::now() + kReopenPeriod, &message) != StopQueue::Wait::kTimeout) break;
    if (!reopen || (running.stream && !running.failed->load())) continue;
    if (slot) slot->Place(nullptr, "");
    running.stream.reset();  // a failed stream calls nothing any more; dropping it releases its callbacks' state
    const audio::Deadline deadline = Clock::now() + kReopenPeriod;
    platform::Result<AudioTarget> target = reopen(deadline);
    if (!target.ok()) continue;  // quietly: the stream's error line said it
    if (std::optional<Running> again = open_again(std::move(target).value(), deadline)) {
      running = std::move(*again);
      place(slot, running);
    }
  }
  if (slot) slot->Place(nullptr, "");
}

// Builds a capture pipeline and its running stream; its frames' receiving
// end goes to `frames`.
platform::Result<Running> open_capture(const audio::Device& device, const audio::StreamConfig& config,
                                       audio::Deadline deadline, std::shared_ptr<const std::atomic<int>> bitrate,
                                       std::shared_ptr<TransmitControl> transmit,
                                       platform::FrameQueue::Receiver* frames) {
  auto setup = build_capture_pipeline(config.sample_rate, config.channels, std::move(bitrate), std::move(transmit));
  if (!setup.ok()) return platform::Fail(setup.error());
  *frames = std::move(setup.value().frames);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  return start_stream(
      device.host->BuildInputStream(
          device, config, std::make_unique<CaptureHandler>(std::move(setup.value().pipeline), failed), deadline),
      failed, "microphone", device, deadline);
}

platform::Result<Running> open_playback(const audio::Device& device, const audio::StreamConfig& config,
                                        const platform::AppHandle& app, audio::Deadline deadline) {
  auto failed = std::make_shared<std::atomic<bool>>(false);
  return start_stream(device.host->BuildOutputStream(
                          device, config, std::make_unique<PlaybackHandler>(app, config.channels, failed), deadline),
                      failed, "speaker", device, deadline);
}

// Hands on the result of a first open: the error text, or success.
std::optional<Running> report(platform::Result<Running> opened, ReadyQueue::Sender& ready_tx) {
  if (!opened.ok()) {
    ready_tx.Send(platform::Fail(opened.error()));
    return std::nullopt;
  }
  ready_tx.Send(platform::Ok());  // nobody may be waiting any more: the stream runs all the same
  return std::move(opened).value();
}

}  // namespace

platform::Status StreamSlot::MoveTo(const audio::Device& device, audio::Deadline deadline) {
  std::lock_guard lock(mu_);
  if (stream_ == nullptr) return platform::Fail("no stream runs");
  platform::Status moved = stream_->MoveTo(device, deadline);
  if (moved.ok()) device_id_ = device.id;
  return moved;
}

std::string StreamSlot::device_id() const {
  std::lock_guard lock(mu_);
  return device_id_;
}

void StreamSlot::Place(audio::Stream* stream, std::string device_id) {
  std::lock_guard lock(mu_);
  stream_ = stream;
  device_id_ = std::move(device_id);
}

void capture_thread_main(audio::Device device, audio::StreamConfig config, StopQueue::Receiver stop_rx,
                         ReadyQueue::Sender ready_tx, FrameConsumer consume, audio::Deadline open_by,
                         TargetFinder reopen, std::shared_ptr<const std::atomic<int>> bitrate,
                         std::shared_ptr<TransmitControl> transmit, std::shared_ptr<StreamSlot> slot) {
  platform::FrameQueue::Receiver frames;
  std::optional<Running> running = report(open_capture(device, config, open_by, bitrate, transmit, &frames), ready_tx);
  if (!running) return;
  consume(std::move(frames));
  run_until_stop(stop_rx, std::move(*running), reopen, slot,
                 [&](AudioTarget target, audio::Deadline deadline) -> std::optional<Running> {
                   // the failed stream and its gate are gone: nothing is sent until one runs again
                   if (transmit) set_sending(*transmit, false);
                   platform::FrameQueue::Receiver more;
                   auto opened = open_capture(target.device, target.config, deadline, bitrate, transmit, &more);
                   if (!opened.ok()) return std::nullopt;
                   consume(std::move(more));
                   return std::move(opened).value();
                 });
}

void playback_thread_main(audio::Device device, audio::StreamConfig config, platform::AppHandle app,
                          StopQueue::Receiver stop_rx, ReadyQueue::Sender ready_tx, audio::Deadline open_by,
                          TargetFinder reopen, std::shared_ptr<StreamSlot> slot) {
  std::optional<Running> running = report(open_playback(device, config, app, open_by), ready_tx);
  if (!running) return;
  run_until_stop(stop_rx, std::move(*running), reopen, slot,
                 [&](AudioTarget target, audio::Deadline deadline) -> std::optional<Running> {
                   target.config.sample_rate = config.sample_rate;
                   if (VoiceState* voice = app->state().Get<VoiceState>()) restart_playout(*voice);
                   auto opened = open_playback(target.device, target.config, app, deadline);
                   if (!opened.ok()) return std::nullopt;
                   return std::move(opened).value();
                 });
}

}  // namespace desktop::voice
