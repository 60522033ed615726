#include "client/desktop/src/voice/audio_threads.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "client/desktop/src/voice/playback.h"

namespace desktop::voice {
namespace {

namespace audio = platform::audio;

class CaptureHandler final : public audio::InputHandler {
 public:
  explicit CaptureHandler(CapturePipeline pipeline) : pipeline_(std::move(pipeline)) {}
  void OnData(std::span<const float> samples) override { on_capture_data(pipeline_, samples); }
  void OnError(std::string_view text) override { on_capture_error(text); }

 private:
  CapturePipeline pipeline_;
};

class PlaybackHandler final : public audio::OutputHandler {
 public:
  PlaybackHandler(platform::AppHandle app, std::size_t channels) : app_(std::move(app)), channels_(channels) {}
  void OnData(std::span<float> buffer) override {
    VoiceState* voice = app_->state().Get<VoiceState>();
    if (voice == nullptr) {  // placed at start-up, so never; silence rather than a crash
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      return;
    }
    on_playback_data(*voice, channels_, buffer);
  }
  void OnError(std::string_view text) override { on_playback_error(text); }

 private:
  platform::AppHandle app_;
  std::size_t channels_;
};

// Starts a freshly built stream and reports on `ready_tx` how that went:
// "could not open <what> stream: ..." or "could not start <what> stream: ..."
// (the stream then dropped) give none; success gives the running stream.
std::unique_ptr<audio::Stream> start_stream(platform::Result<std::unique_ptr<audio::Stream>> built,
                                            std::string_view what, ReadyQueue::Sender& ready_tx) {
  if (!built.ok()) {
    ready_tx.Send(platform::Fail("could not open " + std::string(what) + " stream: " + built.error()));
    return nullptr;
  }
  std::unique_ptr<audio::Stream> stream = std::move(built).value();
  platform::Status played = stream->Play();
  if (!played.ok()) {
    ready_tx.Send(platform::Fail("could not start " + std::string(what) + " stream: " + played.error()));
    return nullptr;
  }
  ready_tx.Send(platform::Ok());  // nobody may be waiting any more: the stream runs all the same
  return stream;
}

}  // namespace

void capture_thread_main(audio::Device device, audio::StreamConfig config, StopQueue::Receiver stop_rx,
                         ReadyQueue::Sender ready_tx, FrameConsumer consume,
                         std::shared_ptr<const std::atomic<int>> bitrate) {
  auto setup = build_capture_pipeline(config.sample_rate, config.channels, std::move(bitrate));
  if (!setup.ok()) {
    ready_tx.Send(platform::Fail(setup.error()));
    return;
  }
  // The thread's own handles; only the data callback ever locks them.
  std::shared_ptr<Guarded<std::vector<std::int16_t>>> staging = setup.value().pipeline.staging;
  std::shared_ptr<Guarded<std::vector<std::int16_t>>> pending = setup.value().pipeline.pending;
  platform::FrameQueue::Receiver frames = std::move(setup.value().frames);

  std::unique_ptr<audio::Stream> stream = start_stream(
      device.host->BuildInputStream(device, config,
                                    std::make_unique<CaptureHandler>(std::move(setup.value().pipeline))),
      "microphone", ready_tx);
  if (!stream) return;
  consume(std::move(frames));
  stop_rx.Recv();  // a message or the last sender gone: either means stop
  stream.reset();
  staging.reset();
  pending.reset();
}

void playback_thread_main(audio::Device device, audio::StreamConfig config, platform::AppHandle app,
                          StopQueue::Receiver stop_rx, ReadyQueue::Sender ready_tx) {
  std::unique_ptr<audio::Stream> stream = start_stream(
      device.host->BuildOutputStream(device, config, std::make_unique<PlaybackHandler>(app, config.channels)),
      "speaker", ready_tx);
  if (!stream) return;
  stop_rx.Recv();
}

}  // namespace desktop::voice
