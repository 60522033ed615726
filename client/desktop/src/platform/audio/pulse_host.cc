#include "client/desktop/src/platform/audio/pulse_host.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "client/desktop/src/platform/audio/internal/pulse_connection.h"

namespace desktop::platform::audio {
namespace {

using internal::PulseConnection;

// Description, channel count and rate of a source or sink.
struct DeviceSpec {
  std::string description;
  unsigned channels = 0;
  std::uint32_t rate = 0;
};

// The name of the server's default source or sink; empty when it has none.
// Loop locked.
Result<std::string> default_name(PulseConnection& c, Direction direction) {
  struct Answer {
    Direction direction;
    std::string name;
  } answer{direction, {}};
  auto on_info = [](pa_context*, const pa_server_info* info, void* data) {
    auto* a = static_cast<Answer*>(data);
    const char* name = a->direction == Direction::kInput ? info->default_source_name : info->default_sink_name;
    if (name != nullptr) a->name = name;
  };
  Status done = c.Finish(pa_context_get_server_info(c.context(), on_info, &answer));
  if (!done.ok()) return Fail(done.error());
  return answer.name;
}

template <class Info>
void take_spec(const Info* info, int eol, void* answer) {
  if (eol != 0 || info == nullptr) return;
  *static_cast<std::optional<DeviceSpec>*>(answer) =
      DeviceSpec{info->description != nullptr ? info->description : "", info->sample_spec.channels,
                 info->sample_spec.rate};
}

// The source or sink called `name` as the server has it now. Loop locked.
Result<DeviceSpec> device_spec(PulseConnection& c, Direction direction, const std::string& name) {
  std::optional<DeviceSpec> answer;
  pa_operation* op =
      direction == Direction::kInput
          ? pa_context_get_source_info_by_name(
                c.context(), name.c_str(),
                [](pa_context*, const pa_source_info* i, int eol, void* a) { take_spec(i, eol, a); }, &answer)
          : pa_context_get_sink_info_by_name(
                c.context(), name.c_str(),
                [](pa_context*, const pa_sink_info* i, int eol, void* a) { take_spec(i, eol, a); }, &answer);
  Status done = c.Finish(op);
  if (!done.ok()) return Fail(done.error());
  if (!answer) return Fail("PulseAudio has no device \"" + name + "\"");
  return *answer;
}

// One stream with its handler, on the loop of `connection`. The handler is
// called only after Play succeeded, and released only once the stream's
// callbacks can no longer run.
template <class Handler>
class PulseStream final : public Stream {
 public:
  static constexpr bool kInput = std::is_same_v<Handler, InputHandler>;

  PulseStream(std::shared_ptr<PulseConnection> connection, std::unique_ptr<Handler> handler)
      : connection_(std::move(connection)), handler_(std::move(handler)) {}
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;
  ~PulseStream() override;

  // Connects the stream, corked, to the device `id`; fails with the server's
  // reason.
  Status Connect(const std::string& id, const StreamConfig& config);
  Status Play() override;

 private:
  // Loop locked, from here on.
  static void OnState(pa_stream* s, void* self);
  static void OnRead(pa_stream* s, std::size_t bytes, void* self);
  static void OnWrite(pa_stream* s, std::size_t bytes, void* self);
  // The first failure of a running stream goes to the handler; the stream
  // has stopped then.
  void Failed(const std::string& text);

  std::shared_ptr<PulseConnection> connection_;
  std::unique_ptr<Handler> handler_;
  pa_stream* stream_ = nullptr;
  std::size_t frame_bytes_ = 0;
  bool playing_ = false;
  bool failed_ = false;
};

template <class Handler>
PulseStream<Handler>::~PulseStream() {
  if (stream_ != nullptr) {
    PulseConnection::Lock lock(*connection_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  handler_.reset();  // no callback of this stream runs any more
}

template <class Handler>
Status PulseStream<Handler>::Connect(const std::string& id, const StreamConfig& config) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
    return Fail("PulseAudio takes no stream of " + std::to_string(config.channels) + " channels at " +
                std::to_string(config.sample_rate) + " Hz");
  }
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  frame_bytes_ = pa_frame_size(&spec);
  const std::size_t period_frames =
      config.buffer_frames != 0 ? config.buffer_frames : std::max<std::uint32_t>(1, config.sample_rate / 100);
  const auto period = static_cast<std::uint32_t>(period_frames * frame_bytes_);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t) -1: the server's choice
  if constexpr (kInput) {
    attr.fragsize = period;
  } else {
    attr.tlength = period;
    attr.minreq = period / 2;
    attr.prebuf = 0;  // never paused by a late callback (see the header)
  }

  PulseConnection::Lock lock(*connection_);
  PulseConnection& c = *connection_;
  if (!c.ready()) return Fail("the connection to PulseAudio has gone: " + c.LastError());
  stream_ = pa_stream_new(c.context(), kInput ? "KIVO microphone" : "KIVO speaker", &spec, &map);
  if (stream_ == nullptr) return Fail("PulseAudio refused the stream: " + c.LastError());
  pa_stream_set_state_callback(stream_, &OnState, this);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
  int rc = 0;
  if constexpr (kInput) {
    pa_stream_set_read_callback(stream_, &OnRead, this);
    rc = pa_stream_connect_record(stream_, id.c_str(), &attr, flags);
  } else {
    pa_stream_set_write_callback(stream_, &OnWrite, this);
    rc = pa_stream_connect_playback(stream_, id.c_str(), &attr, flags, nullptr, nullptr);
  }
  if (rc < 0) return Fail("PulseAudio refused the stream: " + c.LastError());
  c.WaitUntil([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; });
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Fail("PulseAudio refused the stream: " + c.LastError());
  return Ok();
}

template <class Handler>
Status PulseStream<Handler>::Play() {
  PulseConnection::Lock lock(*connection_);
  PulseConnection& c = *connection_;
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Fail("the stream has stopped: " + c.LastError());
  playing_ = true;
  Status uncorked = c.Finish(pa_stream_cork(stream_, 0, nullptr, nullptr));
  if (!uncorked.ok()) {
    playing_ = false;
    return Fail("the stream did not start: " + uncorked.error());
  }
  return Ok();
}

template <class Handler>
void PulseStream<Handler>::OnState(pa_stream* s, void* self) {
  auto* stream = static_cast<PulseStream*>(self);
  const pa_stream_state_t state = pa_stream_get_state(s);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    stream->Failed("the stream failed: " + stream->connection_->LastError());
  }
  stream->connection_->Signal();
}

template <class Handler>
void PulseStream<Handler>::Failed(const std::string& text) {
  if (failed_) return;
  failed_ = true;
  if (playing_) handler_->OnError(text);
}

template <class Handler>
void PulseStream<Handler>::OnRead(pa_stream* s, std::size_t, void* self) {
  auto* stream = static_cast<PulseStream*>(self);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0) {
      stream->Failed("reading the stream failed: " + stream->connection_->LastError());
      return;
    }
    if (bytes == 0) return;
    // data is none for a hole (audio the server lost), which nobody hears
    if (data != nullptr && stream->playing_ && !stream->failed_) {
      stream->handler_->OnData(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)));
    }
    pa_stream_drop(s);
  }
}

template <class Handler>
void PulseStream<Handler>::OnWrite(pa_stream* s, std::size_t bytes, void* self) {
  auto* stream = static_cast<PulseStream*>(self);
  std::size_t left = bytes - bytes % stream->frame_bytes_;
  while (left > 0 && !stream->failed_) {
    void* data = nullptr;
    std::size_t size = left;
    if (pa_stream_begin_write(s, &data, &size) < 0 || data == nullptr) {
      stream->Failed("writing the stream failed: " + stream->connection_->LastError());
      return;
    }
    size = std::min(left, size - size % stream->frame_bytes_);
    if (size == 0) {
      pa_stream_cancel_write(s);
      return;
    }
    std::span<float> samples(static_cast<float*>(data), size / sizeof(float));
    if (stream->playing_) {
      stream->handler_->OnData(samples);
    } else {
      std::fill(samples.begin(), samples.end(), 0.0f);  // what the corked stream holds at the start
    }
    if (pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      stream->Failed("writing the stream failed: " + stream->connection_->LastError());
      return;
    }
    left -= size;
  }
}

class PulseHost final : public Host, public std::enable_shared_from_this<PulseHost> {
 public:
  std::optional<Device> DefaultInputDevice() override { return DefaultDevice(Direction::kInput); }
  std::optional<Device> DefaultOutputDevice() override { return DefaultDevice(Direction::kOutput); }
  Result<std::vector<ConfigRange>> SupportedConfigs(const Device& device) override;
  Result<StreamConfig> DefaultConfig(const Device& device) override;
  Result<std::unique_ptr<Stream>> BuildInputStream(const Device& device, const StreamConfig& config,
                                                   std::unique_ptr<InputHandler> handler) override {
    return Build(device, Direction::kInput, config, std::move(handler));
  }
  Result<std::unique_ptr<Stream>> BuildOutputStream(const Device& device, const StreamConfig& config,
                                                    std::unique_ptr<OutputHandler> handler) override {
    return Build(device, Direction::kOutput, config, std::move(handler));
  }

 private:
  // The connection, made anew when there is none or the last has failed.
  Result<std::shared_ptr<PulseConnection>> Connection();
  std::optional<Device> DefaultDevice(Direction direction);
  Result<DeviceSpec> Spec(const Device& device);
  template <class Handler>
  Result<std::unique_ptr<Stream>> Build(const Device& device, Direction direction, const StreamConfig& config,
                                        std::unique_ptr<Handler> handler);

  std::mutex mu_;
  std::shared_ptr<PulseConnection> connection_;
};

Result<std::shared_ptr<PulseConnection>> PulseHost::Connection() {
  std::lock_guard guard(mu_);
  if (connection_) {
    PulseConnection::Lock lock(*connection_);
    if (connection_->ready()) return connection_;
  }
  connection_.reset();  // its streams keep it until they are dropped
  Result<std::shared_ptr<PulseConnection>> opened = PulseConnection::Open("KIVO");
  if (opened.ok()) connection_ = opened.value();
  return opened;
}

std::optional<Device> PulseHost::DefaultDevice(Direction direction) {
  Result<std::shared_ptr<PulseConnection>> c = Connection();
  if (!c.ok()) return std::nullopt;  // a server out of reach has no device
  PulseConnection::Lock lock(*c.value());
  Result<std::string> name = default_name(*c.value(), direction);
  if (!name.ok() || name.value().empty()) return std::nullopt;
  Result<DeviceSpec> spec = device_spec(*c.value(), direction, name.value());
  if (!spec.ok() || spec.value().channels == 0) return std::nullopt;
  return Device{shared_from_this(), direction, name.value(), spec.value().description};
}

Result<DeviceSpec> PulseHost::Spec(const Device& device) {
  Result<std::shared_ptr<PulseConnection>> c = Connection();
  if (!c.ok()) return Fail(c.error());
  PulseConnection::Lock lock(*c.value());
  return device_spec(*c.value(), device.direction, device.id);
}

Result<std::vector<ConfigRange>> PulseHost::SupportedConfigs(const Device& device) {
  Result<StreamConfig> config = DefaultConfig(device);
  if (!config.ok()) return Fail(config.error());
  const StreamConfig& c = config.value();
  return std::vector<ConfigRange>{{c.channels, c.sample_rate, c.sample_rate}};
}

Result<StreamConfig> PulseHost::DefaultConfig(const Device& device) {
  Result<DeviceSpec> spec = Spec(device);
  if (!spec.ok()) return Fail(spec.error());
  if (spec.value().channels == 0 || spec.value().rate == 0) {
    return Fail("device \"" + device.name + "\" reports no usable configuration");
  }
  return StreamConfig{static_cast<std::uint16_t>(spec.value().channels), spec.value().rate, 0};
}

template <class Handler>
Result<std::unique_ptr<Stream>> PulseHost::Build(const Device& device, Direction direction,
                                                 const StreamConfig& config, std::unique_ptr<Handler> handler) {
  if (device.direction != direction) {
    return Fail("device \"" + device.name + "\" is no " + std::string(direction_name(direction)) + " device");
  }
  Result<DeviceSpec> spec = Spec(device);
  if (!spec.ok()) return Fail(spec.error());
  if (config.channels == 0 || config.channels > spec.value().channels) {
    return Fail("device \"" + device.name + "\" has " + std::to_string(spec.value().channels) +
                " channel(s); a stream of " + std::to_string(config.channels) + " is refused");
  }
  Result<std::shared_ptr<PulseConnection>> c = Connection();
  if (!c.ok()) return Fail(c.error());
  auto stream = std::make_unique<PulseStream<Handler>>(c.value(), std::move(handler));
  Status connected = stream->Connect(device.id, config);
  if (!connected.ok()) return Fail(connected.error());
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace

std::shared_ptr<Host> make_pulse_host() { return std::make_shared<PulseHost>(); }

}  // namespace desktop::platform::audio
