#include "client/desktop/src/platform/audio/audio.h"

#include <RtAudio.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

namespace desktop::platform::audio {
namespace {

// Whoever receives RtAudio's errors on this thread: RtAudio's error callback
// carries no user data, but it runs on the thread whose call raised the
// error, which is either a stream's own thread (set on every data callback)
// or the thread inside one of our calls (set around that call).
struct ErrorRoute {
  virtual void Report(std::string_view text) = 0;
};
thread_local ErrorRoute* tls_route = nullptr;

void route_error(RtAudioError::Type, const std::string& text) {
  if (tls_route != nullptr) tls_route->Report(text);
}

// Collects errors raised inside one call of ours.
struct CallErrors final : ErrorRoute {
  CallErrors() : previous(std::exchange(tls_route, this)) {}
  ~CallErrors() { tls_route = previous; }
  CallErrors(const CallErrors&) = delete;
  CallErrors& operator=(const CallErrors&) = delete;
  void Report(std::string_view text) override {
    if (first.empty()) first = text;
  }
  ErrorRoute* previous;
  std::string first;
};

std::unique_ptr<RtAudio> make_rtaudio() {
  auto rt = std::make_unique<RtAudio>(RtAudio::LINUX_PULSE);
  rt->showWarnings(false);  // warnings reach us as errors or not at all
  return rt;
}

unsigned channels_of(const RtAudio::DeviceInfo& info, Direction direction) {
  return direction == Direction::kInput ? info.inputChannels : info.outputChannels;
}

// The device of `rt` that `device` names: the first of that description
// with channels in its direction.
Result<unsigned> find_device(RtAudio& rt, const Device& device) {
  const unsigned count = rt.getDeviceCount();
  for (unsigned i = 0; i < count; ++i) {
    RtAudio::DeviceInfo info = rt.getDeviceInfo(i);
    if (info.probed && info.name == device.name && channels_of(info, device.direction) > 0) return i;
  }
  return Fail(std::string(direction_name(device.direction)) + " device \"" + device.name + "\" is not available");
}

// Description, channel count and rate of a PulseAudio source or sink.
struct PulseSpec {
  std::string description;
  unsigned channels = 0;
  std::uint32_t rate = 0;
};

void take_spec(void* answer, const char* description, const pa_sample_spec& ss) {
  *static_cast<std::optional<PulseSpec>*>(answer) =
      PulseSpec{description != nullptr ? description : "", ss.channels, ss.rate};
}

// One connection to the PulseAudio server for a few questions, on a main
// loop of its own that the asking thread runs.
class PulseQuery {
 public:
  PulseQuery() : loop_(pa_mainloop_new()) {
    if (loop_ != nullptr) context_ = pa_context_new(pa_mainloop_get_api(loop_), "KIVO");
  }
  PulseQuery(const PulseQuery&) = delete;
  PulseQuery& operator=(const PulseQuery&) = delete;
  ~PulseQuery() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  Status Connect();
  // The name of the default source or sink; empty when the server has none.
  Result<std::string> DefaultName(Direction direction);
  Result<PulseSpec> DeviceSpec(Direction direction, const std::string& name);

 private:
  // Runs the loop until `op` has completed.
  Status Finish(pa_operation* op);
  std::string LastError() const { return pa_strerror(pa_context_errno(context_)); }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

Status PulseQuery::Connect() {
  if (context_ == nullptr) return Fail("could not make a PulseAudio context");
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return Fail("could not connect to PulseAudio: " + LastError());
  }
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return Ok();
    if (!PA_CONTEXT_IS_GOOD(state) || pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
      return Fail("could not connect to PulseAudio: " + LastError());
    }
  }
}

Status PulseQuery::Finish(pa_operation* op) {
  if (op == nullptr) return Fail(LastError());
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
      return Fail(LastError());
    }
  }
  pa_operation_unref(op);
  return Ok();
}

Result<std::string> PulseQuery::DefaultName(Direction direction) {
  struct Answer {
    Direction direction;
    std::string name;
  } answer{direction, {}};
  auto on_info = [](pa_context*, const pa_server_info* info, void* data) {
    auto* a = static_cast<Answer*>(data);
    const char* name = a->direction == Direction::kInput ? info->default_source_name : info->default_sink_name;
    if (name != nullptr) a->name = name;
  };
  Status done = Finish(pa_context_get_server_info(context_, on_info, &answer));
  if (!done.ok()) return Fail(done.error());
  return answer.name;
}

Result<PulseSpec> PulseQuery::DeviceSpec(Direction direction, const std::string& name) {
  std::optional<PulseSpec> answer;
  pa_operation* op = nullptr;
  if (direction == Direction::kInput) {
    op = pa_context_get_source_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          if (eol == 0 && info != nullptr) take_spec(data, info->description, info->sample_spec);
        },
        &answer);
  } else {
    op = pa_context_get_sink_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          if (eol == 0 && info != nullptr) take_spec(data, info->description, info->sample_spec);
        },
        &answer);
  }
  Status done = Finish(op);
  if (!done.ok()) return Fail(done.error());
  if (!answer) return Fail("PulseAudio has no device \"" + name + "\"");
  return *answer;
}

// The sample specification of `device` as the server has it now.
Result<PulseSpec> query_spec(const Device& device) {
  PulseQuery query;
  Status connected = query.Connect();
  if (!connected.ok()) return Fail(connected.error());
  return query.DeviceSpec(device.direction, device.id);
}

class RtAudioHost final : public Host, public std::enable_shared_from_this<RtAudioHost> {
 public:
  std::optional<Device> DefaultInputDevice() override { return DefaultDevice(Direction::kInput); }
  std::optional<Device> DefaultOutputDevice() override { return DefaultDevice(Direction::kOutput); }
  Result<std::vector<ConfigRange>> SupportedConfigs(const Device& device) override;
  Result<StreamConfig> DefaultConfig(const Device& device) override;
  Result<std::unique_ptr<Stream>> BuildInputStream(const Device& device, const StreamConfig& config,
                                                   std::unique_ptr<InputHandler> handler) override;
  Result<std::unique_ptr<Stream>> BuildOutputStream(const Device& device, const StreamConfig& config,
                                                    std::unique_ptr<OutputHandler> handler) override;

 private:
  std::optional<Device> DefaultDevice(Direction direction);
};

std::optional<Device> RtAudioHost::DefaultDevice(Direction direction) {
  PulseQuery query;
  if (!query.Connect().ok()) return std::nullopt;  // a server out of reach has no device
  Result<std::string> name = query.DefaultName(direction);
  if (!name.ok() || name.value().empty()) return std::nullopt;
  Result<PulseSpec> spec = query.DeviceSpec(direction, name.value());
  if (!spec.ok() || spec.value().channels == 0) return std::nullopt;
  return Device{shared_from_this(), direction, name.value(), spec.value().description};
}

Result<std::vector<ConfigRange>> RtAudioHost::SupportedConfigs(const Device& device) {
  Result<StreamConfig> config = DefaultConfig(device);
  if (!config.ok()) return Fail(config.error());
  const StreamConfig& c = config.value();
  return std::vector<ConfigRange>{{c.channels, c.sample_rate, c.sample_rate}};
}

Result<StreamConfig> RtAudioHost::DefaultConfig(const Device& device) {
  Result<PulseSpec> spec = query_spec(device);
  if (!spec.ok()) return Fail(spec.error());
  if (spec.value().channels == 0 || spec.value().rate == 0) {
    return Fail("device \"" + device.name + "\" reports no usable configuration");
  }
  return StreamConfig{static_cast<std::uint16_t>(spec.value().channels), spec.value().rate, 0};
}

// One RtAudio stream with its handler. The handler is released only after
// the stream's thread has ended.
template <class Handler>
class RtStream final : public Stream, private ErrorRoute {
 public:
  RtStream(std::unique_ptr<RtAudio> rt, std::unique_ptr<Handler> handler, unsigned channels)
      : rt_(std::move(rt)), handler_(std::move(handler)), channels_(channels) {}
  RtStream(const RtStream&) = delete;
  RtStream& operator=(const RtStream&) = delete;
  ~RtStream() override;

  Status Open(const Device& device, const StreamConfig& config);
  Status Play() override;

 private:
  static int OnData(void* output, void* input, unsigned frames, double, RtAudioStreamStatus, void* self);
  void Report(std::string_view text) override;

  std::unique_ptr<RtAudio> rt_;
  std::unique_ptr<Handler> handler_;
  const unsigned channels_;
  // Set by the first stream error: RtAudio would call the data callback and
  // report a failed read or write again at once, without end, so the stream
  // is aborted from its next data callback on.
  std::atomic<bool> failed_{false};
};

template <class Handler>
RtStream<Handler>::~RtStream() {
  CallErrors errors;  // what stopping a broken stream says is of no use to anybody
  try {
    if (rt_->isStreamRunning()) rt_->abortStream();
    if (rt_->isStreamOpen()) rt_->closeStream();
  } catch (const RtAudioError&) {
    // dropping never fails
  }
}

template <class Handler>
Status RtStream<Handler>::Open(const Device& device, const StreamConfig& config) {
  constexpr bool kInput = std::is_same_v<Handler, InputHandler>;
  try {
    CallErrors errors;
    Result<unsigned> index = find_device(*rt_, device);
    if (!index.ok()) return Fail(index.error());
    RtAudio::StreamParameters params;
    params.deviceId = index.value();
    params.nChannels = config.channels;
    unsigned frames = config.buffer_frames != 0 ? config.buffer_frames : std::max(1u, config.sample_rate / 100);
    RtAudio::StreamOptions options;
    options.streamName = kInput ? "KIVO microphone" : "KIVO speaker";
    // The server's own playback buffer: two periods instead of its default
    // of two seconds.
    options.numberOfBuffers = kInput ? 0 : 2;
    rt_->openStream(kInput ? nullptr : &params, kInput ? &params : nullptr, RTAUDIO_FLOAT32, config.sample_rate,
                    &frames, &RtStream::OnData, this, &options, &route_error);
    if (!rt_->isStreamOpen()) return Fail(errors.first.empty() ? "the stream did not open" : errors.first);
    return Ok();
  } catch (const RtAudioError& e) {
    return Fail(e.getMessage());
  }
}

template <class Handler>
Status RtStream<Handler>::Play() {
  try {
    CallErrors errors;
    rt_->startStream();
    if (!errors.first.empty()) return Fail(errors.first);
    if (!rt_->isStreamRunning()) return Fail("the stream did not start");
    return Ok();
  } catch (const RtAudioError& e) {
    return Fail(e.getMessage());
  }
}

template <class Handler>
int RtStream<Handler>::OnData(void* output, void* input, unsigned frames, double, RtAudioStreamStatus, void* self) {
  auto* stream = static_cast<RtStream*>(self);
  tls_route = stream;  // errors of this thread are this stream's from now on
  if (stream->failed_.load(std::memory_order_relaxed)) return 2;  // abort
  const std::size_t count = static_cast<std::size_t>(frames) * stream->channels_;
  if constexpr (std::is_same_v<Handler, InputHandler>) {
    stream->handler_->OnData(std::span<const float>(static_cast<const float*>(input), count));
  } else {
    stream->handler_->OnData(std::span<float>(static_cast<float*>(output), count));
  }
  return 0;
}

template <class Handler>
void RtStream<Handler>::Report(std::string_view text) {
  if (failed_.exchange(true)) return;  // the stream is being aborted already
  handler_->OnError(text);
}

template <class Handler>
Result<std::unique_ptr<Stream>> build_stream(const Device& device, Direction direction, const StreamConfig& config,
                                             std::unique_ptr<Handler> handler) {
  if (device.direction != direction) {
    return Fail("device \"" + device.name + "\" is no " + std::string(direction_name(direction)) + " device");
  }
  std::unique_ptr<RtAudio> rt;
  try {
    CallErrors errors;
    rt = make_rtaudio();
  } catch (const RtAudioError& e) {
    return Fail(e.getMessage());
  }
  auto stream = std::make_unique<RtStream<Handler>>(std::move(rt), std::move(handler), config.channels);
  Status opened = stream->Open(device, config);
  if (!opened.ok()) return Fail(opened.error());
  return std::unique_ptr<Stream>(std::move(stream));
}

Result<std::unique_ptr<Stream>> RtAudioHost::BuildInputStream(const Device& device, const StreamConfig& config,
                                                              std::unique_ptr<InputHandler> handler) {
  return build_stream(device, Direction::kInput, config, std::move(handler));
}

Result<std::unique_ptr<Stream>> RtAudioHost::BuildOutputStream(const Device& device, const StreamConfig& config,
                                                               std::unique_ptr<OutputHandler> handler) {
  return build_stream(device, Direction::kOutput, config, std::move(handler));
}

}  // namespace

std::shared_ptr<Host> system_host() {
  static const std::shared_ptr<Host> host = std::make_shared<RtAudioHost>();
  return host;
}

std::shared_ptr<Host> host_for(const AppHandle& app) {
  if (auto* slot = app->state().Get<HostOverride>(); slot != nullptr && slot->host) return slot->host;
  return system_host();
}

std::string_view direction_name(Direction direction) {
  return direction == Direction::kInput ? "input" : "output";
}

}  // namespace desktop::platform::audio
