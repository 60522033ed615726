/*
 * Serves PulseAudio sources and sinks as audio devices, configurations and float streams.
 * PulseHost keeps one shared connection for queries and streams, and Connection reopens it when it
 * is gone or no longer ready. Each query runs as a libpulse operation under the loop lock: a
 * callback fills an answer struct on the caller's stack, and Finish waits for it. A failed query
 * calls Forget, which drops the shared connection only when it is no longer ready. Build connects
 * a PulseStream corked, and its handler receives data on the loop's thread once Play uncorks it.
 * Device watches subscribe on a connection of their own.
 */
#include "client/desktop/src/platform/audio/pulse_host.h"

#include <algorithm>
#include <condition_variable>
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

// libpulse calls the callback of a query with no answer (a null info, or a
// negative eol) when the server answers with an error or not at all within
// its own time-out; that becomes the query's failure, with libpulse's
// reason, never a read through the null answer.

// The name of the server's default source or sink; empty when it has none.
// Loop locked.
Result<std::string> default_name(PulseConnection& c, Direction direction, Deadline deadline) {
  // The answer lives on this frame. Finish returns only after the operation has finished or been
  // cancelled, so the callback never writes to it afterwards.
  struct Answer {
    Direction direction;
    std::optional<std::string> name;  // none: the server gave no answer
    std::string error;
  } answer{direction, std::nullopt, {}};
  // The lambda has no captures, so it converts to the plain function pointer the C API takes.
  auto on_info = [](pa_context* context, const pa_server_info* info, void* data) {
    auto* a = static_cast<Answer*>(data);
    if (info == nullptr) {
      a->error = pa_strerror(pa_context_errno(context));
      return;
    }
    const char* name = a->direction == Direction::kInput ? info->default_source_name : info->default_sink_name;
    // A missing default name becomes empty. A server with no default then differs from one that
    // gave no answer, which leaves name unset.
    a->name = name != nullptr ? name : "";
  };
  // A null operation from libpulse fails inside Finish with LastError().
  Status done = c.Finish(pa_context_get_server_info(c.context(), on_info, &answer), deadline);
  if (!done.ok()) return Fail(done.error());
  // Finish can succeed even though the callback got a null info, so that case is caught here.
  if (!answer.name) return Fail("PulseAudio gave no server information: " + answer.error);
  return *answer.name;
}

// What a device query gathered: the device, or libpulse's reason for none.
struct SpecAnswer {
  std::optional<DeviceSpec> spec;
  std::string error;
};

template <class Info>
void take_spec(pa_context* context, const Info* info, int eol, void* answer) {
  auto* a = static_cast<SpecAnswer*>(answer);
  if (eol < 0) {
    a->error = pa_strerror(pa_context_errno(context));
    return;
  }
  if (eol != 0 || info == nullptr) return;
  a->spec = DeviceSpec{info->description != nullptr ? info->description : "", info->sample_spec.channels,
                       info->sample_spec.rate};
}

// The source or sink called `name` as the server has it now. Loop locked.
Result<DeviceSpec> device_spec(PulseConnection& c, Direction direction, const std::string& name, Deadline deadline) {
  SpecAnswer answer;
  // Source and sink queries take different info types, so each has its own lambda; both fill the
  // same SpecAnswer.
  pa_operation* op =
      direction == Direction::kInput
          ? pa_context_get_source_info_by_name(
                c.context(), name.c_str(),
                [](pa_context* x, const pa_source_info* i, int eol, void* a) { take_spec(x, i, eol, a); }, &answer)
          : pa_context_get_sink_info_by_name(
                c.context(), name.c_str(),
                [](pa_context* x, const pa_sink_info* i, int eol, void* a) { take_spec(x, i, eol, a); }, &answer);
  Status done = c.Finish(op, deadline);
  if (!done.ok()) return Fail(done.error());
  // No spec means the server had no such device or reported an error. The reason is appended only
  // when one was given.
  if (!answer.spec) {
    return Fail("PulseAudio has no device \"" + name + "\"" + (answer.error.empty() ? "" : ": " + answer.error));
  }
  return *answer.spec;
}

// One stream with its handler, on the loop of `connection`. The handler is
// called only after Play succeeded, and released only once the stream's
// callbacks can no longer run.
template <class Handler>
class PulseStream final : public Stream {
 public:
  // Fixes at compile time whether the stream records or plays, which picks the buffer fields, the
  // callback and the connect call.
  static constexpr bool kInput = std::is_same_v<Handler, InputHandler>;

  PulseStream(std::shared_ptr<PulseConnection> connection, std::unique_ptr<Handler> handler)
      : connection_(std::move(connection)), handler_(std::move(handler)) {}
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;
  ~PulseStream() override;

  // Connects the stream, corked, to the device `id`; fails with the server's
  // reason.
  Status Connect(const std::string& id, const StreamConfig& config, Deadline deadline);
  Status Play(Deadline deadline) override;
  Status MoveTo(const Device& device, Deadline deadline) override;

 private:
  // Loop locked, from here on.
  static void OnState(pa_stream* s, void* self);
  static void OnRead(pa_stream* s, std::size_t bytes, void* self);
  static void OnWrite(pa_stream* s, std::size_t bytes, void* self);
  // The first failure of a running stream goes to the handler; the stream
  // has stopped then.
  void Failed(const std::string& text);

  // Shared ownership keeps the connection and its loop thread alive as long as the stream, even
  // after PulseHost has let go of it.
  std::shared_ptr<PulseConnection> connection_;
  std::unique_ptr<Handler> handler_;
  pa_stream* stream_ = nullptr;
  // Set by Connect. OnWrite hands out only whole frames of this size.
  std::size_t frame_bytes_ = 0;
  // Gates the handler: before Play succeeds, reads are dropped and writes are filled with silence.
  bool playing_ = false;
  // Set by the first failure only, so the handler hears of at most one, and it ends OnWrite's
  // loop.
  bool failed_ = false;
};

template <class Handler>
PulseStream<Handler>::~PulseStream() {
  if (stream_ != nullptr) {
    // The callbacks are cleared and the stream disconnected under the lock, so no callback is
    // running or can start with this. Only after that, outside the lock, is the handler released.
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
Status PulseStream<Handler>::Connect(const std::string& id, const StreamConfig& config, Deadline deadline) {
  // The channel count is narrowed to 8 bits here, so the range check below reads config.channels
  // itself. For example, 300 channels would narrow to 44, which could pass the spec check.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
    return Fail("PulseAudio takes no stream of " + std::to_string(config.channels) + " channels at " +
                std::to_string(config.sample_rate) + " Hz");
  }
  pa_channel_map map;
  // Extends the default channel layout to any count up to PA_CHANNELS_MAX.
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  frame_bytes_ = pa_frame_size(&spec);
  // A buffer_frames of 0 means 10 ms: at 48000 Hz that is 480 frames, or 3840 bytes for stereo
  // float32 with 8 bytes per frame. The max keeps rates below 100 Hz at 1 frame.
  const std::size_t period_frames =
      config.buffer_frames != 0 ? config.buffer_frames : std::max<std::uint32_t>(1, config.sample_rate / 100);
  const auto period = static_cast<std::uint32_t>(period_frames * frame_bytes_);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t) -1: the server's choice
  if constexpr (kInput) {
    // For a record stream, fragsize is the amount the server delivers per read.
    attr.fragsize = period;
  } else {
    // Playback keeps about one period queued, and the server asks for more once half a period has
    // room.
    attr.tlength = period;
    attr.minreq = period / 2;
    attr.prebuf = 0;  // never paused by a late callback (see the header)
  }

  PulseConnection::Lock lock(*connection_);
  PulseConnection& c = *connection_;
  // The connection may have failed or been given up since Connection returned it.
  if (!c.ready()) return Fail("the connection to PulseAudio has gone: " + c.LastError());
  stream_ = pa_stream_new(c.context(), kInput ? "KIVO microphone" : "KIVO speaker", &spec, &map);
  if (stream_ == nullptr) return Fail("PulseAudio refused the stream: " + c.LastError());
  // Set before the connect, so the wait below is signalled when the stream leaves CREATING.
  pa_stream_set_state_callback(stream_, &OnState, this);
  // START_CORKED keeps the stream from running until Play. ADJUST_LATENCY has the server size its
  // latency from attr.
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
  // The wait ends on READY, FAILED or TERMINATED. A failure here also reaches Failed, which stays
  // quiet because playing_ is still false.
  if (!c.WaitUntil([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }, deadline)) {
    return Fail("PulseAudio took no stream: " + std::string(PulseConnection::kNoAnswer));
  }
  // On failure stream_ is kept, and the destructor disconnects and unrefs it.
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Fail("PulseAudio refused the stream: " + c.LastError());
  return Ok();
}

template <class Handler>
Status PulseStream<Handler>::Play(Deadline deadline) {
  PulseConnection::Lock lock(*connection_);
  PulseConnection& c = *connection_;
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Fail("the stream has stopped: " + c.LastError());
  // Set before uncorking, because Finish releases the lock while it waits and callbacks may run
  // then; the first data after the uncork must already reach the handler.
  playing_ = true;
  // the server's answer: 1 started, 0 refused; -1 while none came
  int success = -1;
  auto on_corked = [](pa_stream*, int ok, void* answer) { *static_cast<int*>(answer) = ok; };
  Status uncorked = c.Finish(pa_stream_cork(stream_, 0, on_corked, &success), deadline);
  // A finished operation can still carry the server's refusal, which arrives as success 0.
  if (uncorked.ok() && success != 1) uncorked = Fail(c.LastError());
  if (!uncorked.ok()) {
    // Reset so that a later failure is returned by the caller's next call instead of going to the
    // handler.
    playing_ = false;
    return Fail("the stream did not start: " + uncorked.error());
  }
  return Ok();
}

template <class Handler>
Status PulseStream<Handler>::MoveTo(const Device& device, Deadline deadline) {
  if (device.direction != (kInput ? Direction::kInput : Direction::kOutput)) {
    return Fail("device \"" + device.name + "\" is no " + std::string(direction_name(device.direction)) + " device");
  }
  PulseConnection::Lock lock(*connection_);
  PulseConnection& c = *connection_;
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Fail("the stream has stopped: " + c.LastError());
  // the server's answer: 1 moved, 0 refused; -1 while none came
  int success = -1;
  auto on_moved = [](pa_context*, int ok, void* answer) { *static_cast<int*>(answer) = ok; };
  // The stream's index on the server names the source output or sink input to move, and device.id
  // names the target.
  const std::uint32_t index = pa_stream_get_index(stream_);
  pa_operation* op =
      kInput ? pa_context_move_source_output_by_name(c.context(), index, device.id.c_str(), on_moved, &success)
             : pa_context_move_sink_input_by_name(c.context(), index, device.id.c_str(), on_moved, &success);
  Status moved = c.Finish(op, deadline);
  if (moved.ok() && success != 1) moved = Fail(c.LastError());
  if (!moved.ok()) return Fail("the stream could not move to \"" + device.name + "\": " + moved.error());
  return Ok();
}

template <class Handler>
void PulseStream<Handler>::OnState(pa_stream* s, void* self) {
  auto* stream = static_cast<PulseStream*>(self);
  const pa_stream_state_t state = pa_stream_get_state(s);
  // The destructor clears this callback before disconnecting, so TERMINATED here comes from the
  // server, not from the destructor.
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    stream->Failed("the stream failed: " + stream->connection_->LastError());
  }
  // Always signals, so the waits in Connect and Play see every change of state.
  stream->connection_->Signal();
}

template <class Handler>
void PulseStream<Handler>::Failed(const std::string& text) {
  if (failed_) return;
  failed_ = true;
  // A failure before Play does not reach the handler; Connect or Play returns it to the caller
  // instead.
  if (playing_) handler_->OnError(text);
}

template <class Handler>
void PulseStream<Handler>::OnRead(pa_stream* s, std::size_t, void* self) {
  auto* stream = static_cast<PulseStream*>(self);
  // Drains every fragment that is ready in one callback.
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0) {
      stream->Failed("reading the stream failed: " + stream->connection_->LastError());
      return;
    }
    // No data and no hole: libpulse wants no drop in that case.
    if (bytes == 0) return;
    // data is none for a hole (audio the server lost), which nobody hears
    if (data != nullptr && stream->playing_ && !stream->failed_) {
      // The count is float samples across all channels, for example 3840 bytes giving 960 floats.
      stream->handler_->OnData(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)));
    }
    // The drop comes after OnData returns, because data points into the stream's own buffer.
    pa_stream_drop(s);
  }
}

template <class Handler>
void PulseStream<Handler>::OnWrite(pa_stream* s, std::size_t bytes, void* self) {
  auto* stream = static_cast<PulseStream*>(self);
  // Rounds the request down to whole frames: 3844 bytes with 8-byte frames gives 3840.
  std::size_t left = bytes - bytes % stream->frame_bytes_;
  while (left > 0 && !stream->failed_) {
    void* data = nullptr;
    std::size_t size = left;
    // size is in and out: libpulse may hand back a buffer of a different size than asked for.
    if (pa_stream_begin_write(s, &data, &size) < 0 || data == nullptr) {
      stream->Failed("writing the stream failed: " + stream->connection_->LastError());
      return;
    }
    size = std::min(left, size - size % stream->frame_bytes_);
    // A buffer smaller than one frame is handed back unused.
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
    // data came from pa_stream_begin_write, so no free callback is given.
    if (pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      stream->Failed("writing the stream failed: " + stream->connection_->LastError());
      return;
    }
    left -= size;
  }
}

// What a device list query gathered: names and descriptions, or libpulse's
// reason for none.
struct NamesAnswer {
  std::vector<std::pair<std::string, std::string>> names;
  std::string error;
  bool failed = false;
};

// Skips monitor sources and the end-of-list call. An empty or missing description falls back to
// the name.
void take_name(pa_context* context, const char* name, const char* description, bool monitor, int eol, void* data) {
  auto* a = static_cast<NamesAnswer*>(data);
  if (eol < 0) {
    // An error marks the whole list as failed, even if some names came first.
    a->failed = true;
    a->error = pa_strerror(pa_context_errno(context));
    return;
  }
  if (eol != 0 || name == nullptr || monitor) return;
  a->names.emplace_back(name, description != nullptr && *description != '\0' ? description : name);
}

// The sources (monitors left out) or sinks of the server now, with their
// descriptions. Loop locked.
Result<std::vector<std::pair<std::string, std::string>>> device_names(PulseConnection& c, Direction direction,
                                                                      Deadline deadline) {
  NamesAnswer answer;
  pa_operation* op = direction == Direction::kInput
                         ? pa_context_get_source_info_list(
                               c.context(),
                               [](pa_context* x, const pa_source_info* i, int eol, void* a) {
                                 // A source with a valid monitor_of_sink monitors a sink, and
                                 // take_name drops it.
                                 take_name(x, i != nullptr ? i->name : nullptr, i != nullptr ? i->description : nullptr,
                                           i != nullptr && i->monitor_of_sink != PA_INVALID_INDEX, eol, a);
                               },
                               &answer)
                         : pa_context_get_sink_info_list(
                               c.context(),
                               [](pa_context* x, const pa_sink_info* i, int eol, void* a) {
                                 take_name(x, i != nullptr ? i->name : nullptr, i != nullptr ? i->description : nullptr,
                                           false, eol, a);
                               },
                               &answer);
  Status done = c.Finish(op, deadline);
  if (!done.ok()) return Fail(done.error());
  if (answer.failed) return Fail("PulseAudio listed no devices: " + answer.error);
  return std::move(answer.names);
}

// A subscription on a connection of its own, so that its callback never
// waits behind a query or a stream.
class PulseWatch final : public DeviceWatch {
 public:
  // changed_ runs on the watch connection's loop thread with its lock held, so it must not take
  // that connection's Lock, which alive() does.
  PulseWatch(std::shared_ptr<PulseConnection> connection, std::function<void()> changed)
      : connection_(std::move(connection)), changed_(std::move(changed)) {}
  PulseWatch(const PulseWatch&) = delete;
  PulseWatch& operator=(const PulseWatch&) = delete;
  ~PulseWatch() override {
    // Clearing the callback under the lock means changed_ is never called once this body ends.
    // connection_ is released only after that.
    PulseConnection::Lock lock(*connection_);
    pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
  }

  Status Subscribe(Deadline deadline) {
    PulseConnection::Lock lock(*connection_);
    pa_context_set_subscribe_callback(
        connection_->context(),
        [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
          static_cast<PulseWatch*>(self)->changed_();
        },
        this);
    // The server mask also covers changes of the default source or sink.
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    // The callback is set before subscribing, so no event is missed. Finish is signalled by the
    // operation's own state callback.
    return connection_->Finish(pa_context_subscribe(connection_->context(), mask, nullptr, nullptr), deadline);
  }
  // False once the watch connection fails or a wait on it runs out; a watch never reconnects
  // itself.
  bool alive() const override {
    PulseConnection::Lock lock(*connection_);
    return connection_->ready();
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  std::function<void()> changed_;
};

class PulseHost final : public Host, public std::enable_shared_from_this<PulseHost> {
 public:
  std::optional<Device> DefaultInputDevice(Deadline deadline) override {
    return DefaultDevice(Direction::kInput, deadline);
  }
  std::optional<Device> DefaultOutputDevice(Deadline deadline) override {
    return DefaultDevice(Direction::kOutput, deadline);
  }
  Result<std::vector<ConfigRange>> SupportedConfigs(const Device& device, Deadline deadline) override;
  Result<StreamConfig> DefaultConfig(const Device& device, Deadline deadline) override;
  Result<std::unique_ptr<Stream>> BuildInputStream(const Device& device, const StreamConfig& config,
                                                   std::unique_ptr<InputHandler> handler, Deadline deadline) override {
    return Build(device, Direction::kInput, config, std::move(handler), deadline);
  }
  Result<std::unique_ptr<Stream>> BuildOutputStream(const Device& device, const StreamConfig& config,
                                                    std::unique_ptr<OutputHandler> handler,
                                                    Deadline deadline) override {
    return Build(device, Direction::kOutput, config, std::move(handler), deadline);
  }
  Result<std::vector<Device>> Devices(Direction direction, Deadline deadline) override;
  std::unique_ptr<DeviceWatch> WatchDevices(std::function<void()> changed, Deadline deadline) override {
    // Each watch gets its own connection. Any failure returns null, and its reason is dropped.
    Result<std::shared_ptr<PulseConnection>> c = PulseConnection::Open("KIVO devices", deadline);
    if (!c.ok()) return nullptr;
    auto watch = std::make_unique<PulseWatch>(c.value(), std::move(changed));
    if (!watch->Subscribe(deadline).ok()) return nullptr;
    return watch;
  }

 private:
  // The connection, made anew when there is none, the last has failed or
  // a wait on it ran out. Another call that is connecting holds the others
  // up to their deadlines.
  Result<std::shared_ptr<PulseConnection>> Connection(Deadline deadline);
  // Lets go of `c` once it is no longer ready (a wait on it ran out), so
  // that the server sees it close as soon as no stream holds it. Loop not
  // locked.
  void Forget(const std::shared_ptr<PulseConnection>& c);
  std::optional<Device> DefaultDevice(Direction direction, Deadline deadline);
  Result<DeviceSpec> Spec(const Device& device, Deadline deadline);
  template <class Handler>
  Result<std::unique_ptr<Stream>> Build(const Device& device, Direction direction, const StreamConfig& config,
                                        std::unique_ptr<Handler> handler, Deadline deadline);

  // Guards connecting_ and connection_. The loop lock is only ever taken while holding mu_, never
  // the other way round, which is why Forget releases the loop lock first.
  std::mutex mu_;
  std::condition_variable connected_;  // signalled when a connecting call is done
  bool connecting_ = false;            // a call is making a new connection
  std::shared_ptr<PulseConnection> connection_;
};

Result<std::shared_ptr<PulseConnection>> PulseHost::Connection(Deadline deadline) {
  std::unique_lock guard(mu_);
  // The predicate form returns false only if the deadline passes while another call is still
  // connecting.
  if (!connected_.wait_until(guard, deadline, [&] { return !connecting_; })) {
    return Fail("could not connect to PulseAudio: " + std::string(PulseConnection::kNoAnswer));
  }
  if (connection_) {
    PulseConnection::Lock lock(*connection_);
    if (connection_->ready()) return connection_;
  }
  connection_.reset();  // its streams keep it until they are dropped
  connecting_ = true;
  // mu_ is not held during Open, so Forget is not blocked behind a slow connect; other callers
  // wait on connected_ until it is done.
  guard.unlock();
  Result<std::shared_ptr<PulseConnection>> opened = PulseConnection::Open("KIVO", deadline);
  guard.lock();
  connecting_ = false;
  // On failure connection_ stays empty, so the next call tries again.
  if (opened.ok()) connection_ = opened.value();
  // Wakes every waiter, and each then reuses the new connection or opens its own.
  connected_.notify_all();
  return opened;
}

void PulseHost::Forget(const std::shared_ptr<PulseConnection>& c) {
  {
    PulseConnection::Lock lock(*c);
    // A failed query on a connection that is still ready, such as a device the server lacks, keeps
    // the connection.
    if (c->ready()) return;
  }
  std::lock_guard guard(mu_);
  // Compares pointers, so a newer connection opened in the meantime is not dropped.
  if (connection_ == c) connection_.reset();
}

std::optional<Device> PulseHost::DefaultDevice(Direction direction, Deadline deadline) {
  Result<std::shared_ptr<PulseConnection>> c = Connection(deadline);
  if (!c.ok()) return std::nullopt;  // a server out of reach has no device
  std::optional<Device> found;
  {
    PulseConnection::Lock lock(*c.value());
    Result<std::string> name = default_name(*c.value(), direction, deadline);
    // Starts failed, so a missing or empty default name leaves no device.
    Result<DeviceSpec> spec = Fail("");
    if (name.ok() && !name.value().empty()) spec = device_spec(*c.value(), direction, name.value(), deadline);
    // A device that reports no channels counts as no device.
    if (spec.ok() && spec.value().channels != 0) {
      // Device holds the host through shared_from_this, which needs the host owned by a
      // shared_ptr, as make_pulse_host does.
      found = Device{shared_from_this(), direction, name.value(), spec.value().description};
    }
  }
  if (!found) Forget(c.value());
  return found;
}

Result<std::vector<Device>> PulseHost::Devices(Direction direction, Deadline deadline) {
  Result<std::shared_ptr<PulseConnection>> c = Connection(deadline);
  if (!c.ok()) return Fail(c.error());
  Result<std::vector<std::pair<std::string, std::string>>> names = Fail("");
  {
    PulseConnection::Lock lock(*c.value());
    names = device_names(*c.value(), direction, deadline);
  }
  if (!names.ok()) {
    Forget(c.value());
    return Fail(names.error());
  }
  std::vector<Device> devices;
  for (auto& [id, description] : names.value()) {
    devices.push_back(Device{shared_from_this(), direction, std::move(id), std::move(description)});
  }
  return devices;
}

Result<DeviceSpec> PulseHost::Spec(const Device& device, Deadline deadline) {
  Result<std::shared_ptr<PulseConnection>> c = Connection(deadline);
  if (!c.ok()) return Fail(c.error());
  Result<DeviceSpec> spec = Fail("");
  {
    PulseConnection::Lock lock(*c.value());
    spec = device_spec(*c.value(), device.direction, device.id, deadline);
  }
  if (!spec.ok()) Forget(c.value());
  return spec;
}

Result<std::vector<ConfigRange>> PulseHost::SupportedConfigs(const Device& device, Deadline deadline) {
  Result<StreamConfig> config = DefaultConfig(device, deadline);
  if (!config.ok()) return Fail(config.error());
  const StreamConfig& c = config.value();
  // A single range built from the default configuration: its channel count, with its sample rate
  // as both rate values.
  return std::vector<ConfigRange>{{c.channels, c.sample_rate, c.sample_rate}};
}

Result<StreamConfig> PulseHost::DefaultConfig(const Device& device, Deadline deadline) {
  Result<DeviceSpec> spec = Spec(device, deadline);
  if (!spec.ok()) return Fail(spec.error());
  if (spec.value().channels == 0 || spec.value().rate == 0) {
    return Fail("device \"" + device.name + "\" reports no usable configuration");
  }
  return StreamConfig{static_cast<std::uint16_t>(spec.value().channels), spec.value().rate, 0};
}

template <class Handler>
Result<std::unique_ptr<Stream>> PulseHost::Build(const Device& device, Direction direction, const StreamConfig& config,
                                                 std::unique_ptr<Handler> handler, Deadline deadline) {
  if (device.direction != direction) {
    return Fail("device \"" + device.name + "\" is no " + std::string(direction_name(direction)) + " device");
  }
  Result<DeviceSpec> spec = Spec(device, deadline);
  if (!spec.ok()) return Fail(spec.error());
  // Only the channel count is checked against the device, and zero is refused. For example, a
  // 6-channel stream on a 2-channel device fails here.
  if (config.channels == 0 || config.channels > spec.value().channels) {
    return Fail("device \"" + device.name + "\" has " + std::to_string(spec.value().channels) +
                " channel(s); a stream of " + std::to_string(config.channels) + " is refused");
  }
  // Spec has already called Connection; this may return a different connection if the last one was
  // dropped in between.
  Result<std::shared_ptr<PulseConnection>> c = Connection(deadline);
  if (!c.ok()) return Fail(c.error());
  auto stream = std::make_unique<PulseStream<Handler>>(c.value(), std::move(handler));
  Status connected = stream->Connect(device.id, config, deadline);
  if (!connected.ok()) {
    // The stream goes first, so that if Forget drops the host's pointer too, the connection closes
    // right here.
    stream.reset();
    Forget(c.value());
    return Fail(connected.error());
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace

// make_shared is required, because PulseHost hands out shared_from_this to each Device it makes.
std::shared_ptr<Host> make_pulse_host() { return std::make_shared<PulseHost>(); }

}  // namespace desktop::platform::audio
