#include "client/desktop/src/lib/voice_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "client/desktop/src/bridge/uplink.h"
#include "client/desktop/src/lib/device_commands.h"
#include "client/desktop/src/lib/transmit_commands.h"
#include "client/desktop/src/platform/audio/audio.h"
#include "client/desktop/src/platform/tasks.h"
#include "client/desktop/src/voice/audio_threads.h"
#include "client/desktop/src/voice/voice_state.h"

namespace desktop::lib {
namespace {

namespace audio = platform::audio;
using voice::AudioThreadHandle;
using voice::ReadyQueue;
using voice::StopQueue;
using voice::VoiceState;

constexpr std::uint32_t kCodecRate = 48000;

CommandResult json_null() { return nlohmann::json(nullptr); }

// Placed at start-up, before any page command.
VoiceState& voice_state(const platform::AppHandle& app) { return app->state().Required<VoiceState>("VoiceState"); }

// Hands the microphone's frames to the voice uplink, a task of its own.
voice::FrameConsumer uplink_consumer(platform::AppHandle app) {
  return [app = std::move(app)](platform::FrameQueue::Receiver frames) {
    platform::spawn_task([app, rx = std::make_shared<platform::FrameQueue::Receiver>(std::move(frames))]() mutable {
      bridge::voice_uplink_task(app, std::move(*rx));
    });
  };
}

// The first range that includes 48000 Hz (of one channel when `mono`).
std::optional<audio::StreamConfig> range_at_codec_rate(audio::Host& host, const audio::Device& device, bool mono,
                                                       audio::Deadline deadline) {
  auto ranges = host.SupportedConfigs(device, deadline);
  if (!ranges.ok()) return std::nullopt;  // the default configuration decides
  for (const audio::ConfigRange& r : ranges.value()) {
    if (mono && r.channels != 1) continue;
    if (r.min_rate <= kCodecRate && r.max_rate >= kCodecRate) return audio::StreamConfig{r.channels, kCodecRate, 0};
  }
  return std::nullopt;
}

platform::Result<audio::StreamConfig> choose_config(audio::Host& host, const audio::Device& device, bool mono,
                                                    const char* failure_phrase, audio::Deadline deadline) {
  if (auto fitting = range_at_codec_rate(host, device, mono, deadline)) return *fitting;
  auto fallback = host.DefaultConfig(device, deadline);
  if (!fallback.ok()) return platform::Fail(failure_phrase + fallback.error());
  return audio::StreamConfig{fallback.value().channels, fallback.value().sample_rate, 0};
}

// What a start looks for, per direction.
struct Side {
  audio::Direction direction;
  const char* no_device;
  const char* config_phrase;
  const char* timed_out;
};
constexpr Side kMicrophone{
    audio::Direction::kInput, "no input (microphone) device available",
    "could not read input device's default config: ", "microphone did not start within 5 seconds"};
constexpr Side kSpeaker{
    audio::Direction::kOutput, "no output (speaker) device available",
    "could not read output device's default config: ", "speaker output did not start within 5 seconds"};

// The device of `side` (the one the page chose while the host has it, else
// the default) and the configuration to open it with, asked of `host` by
// `deadline`. A failure once the deadline has passed is the start's
// time-out: the audio system did not answer in time.
platform::Result<voice::AudioTarget> find_target(audio::Host& host, const Side& side, audio::Deadline deadline,
                                                 const platform::AppHandle& app) {
  const bool input = side.direction == audio::Direction::kInput;
  std::optional<audio::Device> device = chosen_device(app, host, side.direction, deadline);
  if (!device) device = input ? host.DefaultInputDevice(deadline) : host.DefaultOutputDevice(deadline);
  platform::Result<audio::StreamConfig> config =
      device ? choose_config(host, *device, input, side.config_phrase, deadline) : platform::Fail(side.no_device);
  if (!config.ok()) {
    return platform::Fail(std::chrono::steady_clock::now() >= deadline ? side.timed_out : config.error());
  }
  return voice::AudioTarget{std::move(*device), config.value()};
}

// Finds the device of `side` again, for an audio thread whose stream failed.
voice::TargetFinder reopen_finder(std::shared_ptr<audio::Host> host, const Side& side, const platform::AppHandle& app) {
  return [host = std::move(host), &side, weak = std::weak_ptr<platform::App>(app)](audio::Deadline deadline) {
    const platform::AppHandle app = weak.lock();
    if (app == nullptr) return platform::Result<voice::AudioTarget>(platform::Fail("the application has gone"));
    return find_target(*host, side, deadline, app);
  };
}

// A thread's start: its handle, or the answer when it did not come up.
struct Started {
  std::optional<AudioThreadHandle> handle;
  std::string error;
  bool timed_out = false;
};

// Starts `body` (called with the thread's stop and ready queues) on a new
// thread and waits for its report.
template <class Body>
Started start_audio_thread(Body body, audio::Deadline deadline) {
  auto [stop_tx, stop_rx] = StopQueue::Make();
  auto [ready_tx, ready_rx] = ReadyQueue::Make();
  std::thread thread = platform::start_thread(std::move(body), std::move(stop_rx), std::move(ready_tx));
  platform::Status report = platform::Ok();
  const auto wait = ready_rx.RecvUntil(deadline, &report);
  Started started;
  if (wait == ReadyQueue::Wait::kItem && report.ok()) {
    started.handle.emplace(std::move(stop_tx), std::move(thread));
  } else if (wait == ReadyQueue::Wait::kItem) {
    thread.join();
    started.error = report.error();
  } else {
    // Not tracked any more: its waits on the audio system end by the same
    // deadline, and with no stop sender left it stops by itself once it
    // comes to wait.
    thread.detach();
    started.timed_out = true;
  }
  return started;
}

// Sends the stop message and waits for the thread to end.
void stop_audio_thread(std::optional<AudioThreadHandle>& slot) {
  std::optional<AudioThreadHandle> handle = std::move(slot);
  slot.reset();
  if (!handle) return;
  handle->stop_tx.Send(voice::StopMessage{});
  handle->thread.join();
  handle->stop_tx.Reset();
}

}  // namespace

CommandResult kivo_voice_start_capture(const Invocation& call) {
  VoiceState& voice = voice_state(call.app);
  std::lock_guard slot(voice.capture.mu);
  if (voice.capture.value) return json_null();  // already running

  // the whole start, device queries included, waits this long at most
  const audio::Deadline deadline = std::chrono::steady_clock::now() + kAudioStartTimeout;
  std::shared_ptr<audio::Host> host = audio::host_for(call.app);
  auto target = find_target(*host, kMicrophone, deadline, call.app);
  if (!target.ok()) return platform::Fail(target.error());

  Started started = start_audio_thread(
      [target = std::move(target).value(), consume = uplink_consumer(call.app), deadline,
       reopen = reopen_finder(host, kMicrophone, call.app), bitrate = voice.capture_bitrate, transmit = voice.transmit,
       slot = stream_slot(call.app, audio::Direction::kInput)](StopQueue::Receiver stop_rx,
                                                               ReadyQueue::Sender ready_tx) mutable {
        voice::capture_thread_main(std::move(target.device), target.config, std::move(stop_rx), std::move(ready_tx),
                                   std::move(consume), deadline, std::move(reopen), std::move(bitrate),
                                   std::move(transmit), std::move(slot));
      },
      deadline);
  if (started.timed_out) return platform::Fail(kMicrophone.timed_out);
  if (!started.handle) return platform::Fail(started.error);
  voice.capture.value = std::move(started.handle);
  voice.sending_watch.emplace(voice.transmit, transmit_state_reporter(call.app));
  return json_null();
}

CommandResult kivo_voice_stop_capture(const Invocation& call) {
  VoiceState& voice = voice_state(call.app);
  std::lock_guard slot(voice.capture.mu);
  stop_audio_thread(voice.capture.value);
  // a stream stopped mid-burst leaves its last state behind
  voice::set_sending(*voice.transmit, false);
  voice.sending_watch.reset();
  return json_null();
}

CommandResult kivo_voice_start_playback(const Invocation& call) {
  VoiceState& voice = voice_state(call.app);
  std::lock_guard slot(voice.playback.mu);
  if (voice.playback.value) return json_null();

  const audio::Deadline deadline = std::chrono::steady_clock::now() + kAudioStartTimeout;
  std::shared_ptr<audio::Host> host = audio::host_for(call.app);
  auto target = find_target(*host, kSpeaker, deadline, call.app);
  if (!target.ok()) return platform::Fail(target.error());
  const audio::StreamConfig config = target.value().config;

  // A converter or decoder that cannot be had is the answer; every talker
  // gets its own when playback is set up for the rate.
  auto codec = voice::make_talker_codec(config.sample_rate);
  if (!codec.ok()) return platform::Fail(codec.error());
  voice::set_playback_rate(voice, config.sample_rate);

  Started started = start_audio_thread(
      [device = std::move(target).value().device, config, app = call.app, deadline,
       reopen = reopen_finder(host, kSpeaker, call.app), slot = stream_slot(call.app, audio::Direction::kOutput)](
          StopQueue::Receiver stop_rx, ReadyQueue::Sender ready_tx) mutable {
        voice::playback_thread_main(std::move(device), config, std::move(app), std::move(stop_rx), std::move(ready_tx),
                                    deadline, std::move(reopen), std::move(slot));
      },
      deadline);
  if (!started.handle) {
    voice::set_playback_rate(voice, std::nullopt);
    if (started.timed_out) return platform::Fail(kSpeaker.timed_out);
    return platform::Fail(started.error);
  }
  voice.playback.value = std::move(started.handle);
  return json_null();
}

CommandResult kivo_voice_stop_playback(const Invocation& call) {
  VoiceState& voice = voice_state(call.app);
  std::lock_guard slot(voice.playback.mu);
  stop_audio_thread(voice.playback.value);
  voice::set_playback_rate(voice, std::nullopt);
  return json_null();
}

}  // namespace desktop::lib
