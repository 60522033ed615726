// A scripted audio host for the tests of the voice commands and audio
// threads: devices, ranges and default configurations as a test sets them,
// and streams that fail, hang or run as told. A running stream is driven by
// the test, which plays the stream's own thread: PushInput and PullOutput
// call the handler the way a device would.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/desktop/src/platform/audio/audio.h"

namespace desktop::voice::testing {

namespace audio = platform::audio;

class FakeAudioHost final : public audio::Host, public std::enable_shared_from_this<FakeAudioHost> {
 public:
  struct Script {
    bool has_device = true;
    platform::Result<std::vector<audio::ConfigRange>> ranges = std::vector<audio::ConfigRange>{};
    platform::Result<audio::StreamConfig> default_config = audio::StreamConfig{1, 48000, 0};
    std::string build_error;  // non-empty: building a stream fails with it
    std::string play_error;   // non-empty: Play fails with it
    bool hold_build = false;  // building waits until Release()
  };

  // One stream built by this host, alive or dropped.
  struct StreamRecord {
    audio::Direction direction;
    audio::StreamConfig config;
    bool playing = false;
    bool dropped = false;
    std::unique_ptr<audio::InputHandler> input;
    std::unique_ptr<audio::OutputHandler> output;
  };

  // The script of a direction; change it through Update once threads run.
  Script& script(audio::Direction d) { return d == audio::Direction::kInput ? input_ : output_; }
  template <class F>
  void Update(audio::Direction d, F change) {
    std::lock_guard lock(mu_);
    change(script(d));
  }

  std::optional<audio::Device> DefaultInputDevice(audio::Deadline) override {
    return Default(audio::Direction::kInput);
  }
  std::optional<audio::Device> DefaultOutputDevice(audio::Deadline) override {
    return Default(audio::Direction::kOutput);
  }
  platform::Result<std::vector<audio::ConfigRange>> SupportedConfigs(const audio::Device& d, audio::Deadline) override {
    std::lock_guard lock(mu_);
    return script(d.direction).ranges;
  }
  platform::Result<audio::StreamConfig> DefaultConfig(const audio::Device& d, audio::Deadline) override {
    std::lock_guard lock(mu_);
    return script(d.direction).default_config;
  }
  platform::Result<std::unique_ptr<audio::Stream>> BuildInputStream(const audio::Device& d,
                                                                    const audio::StreamConfig& c,
                                                                    std::unique_ptr<audio::InputHandler> h,
                                                                    audio::Deadline) override {
    return Build(d.direction, c, std::move(h), nullptr);
  }
  platform::Result<std::unique_ptr<audio::Stream>> BuildOutputStream(const audio::Device& d,
                                                                     const audio::StreamConfig& c,
                                                                     std::unique_ptr<audio::OutputHandler> h,
                                                                     audio::Deadline) override {
    return Build(d.direction, c, nullptr, std::move(h));
  }

  // Lets held builds go on.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::size_t builds() const {
    std::lock_guard lock(mu_);
    return records_.size();
  }
  // The configuration of the nth stream built.
  audio::StreamConfig config(std::size_t nth) const {
    std::lock_guard lock(mu_);
    return records_.at(nth)->config;
  }
  bool alive(std::size_t nth) const {
    std::lock_guard lock(mu_);
    return !records_.at(nth)->dropped;
  }
  // Calls the nth stream's handler as its device would; false once dropped.
  bool PushInput(std::size_t nth, std::span<const float> samples) {
    std::lock_guard lock(mu_);
    StreamRecord& r = *records_.at(nth);
    if (r.dropped || !r.playing || !r.input) return false;
    r.input->OnData(samples);
    return true;
  }
  bool PullOutput(std::size_t nth, std::span<float> buffer) {
    std::lock_guard lock(mu_);
    StreamRecord& r = *records_.at(nth);
    if (r.dropped || !r.playing || !r.output) return false;
    r.output->OnData(buffer);
    return true;
  }
  bool RaiseError(std::size_t nth, std::string_view text) {
    std::lock_guard lock(mu_);
    StreamRecord& r = *records_.at(nth);
    if (r.dropped) return false;
    if (r.input) r.input->OnError(text);
    if (r.output) r.output->OnError(text);
    return true;
  }

 private:
  class FakeStream final : public audio::Stream {
   public:
    FakeStream(std::shared_ptr<FakeAudioHost> host, StreamRecord* record) : host_(std::move(host)), record_(record) {}
    ~FakeStream() override {
      std::lock_guard lock(host_->mu_);
      record_->dropped = true;
      record_->input.reset();
      record_->output.reset();
    }
    platform::Status Play(audio::Deadline) override {
      std::lock_guard lock(host_->mu_);
      const std::string& error = host_->script(record_->direction).play_error;
      if (!error.empty()) return platform::Fail(error);
      record_->playing = true;
      return platform::Ok();
    }

   private:
    std::shared_ptr<FakeAudioHost> host_;
    StreamRecord* record_;
  };

  std::optional<audio::Device> Default(audio::Direction d) {
    std::lock_guard lock(mu_);
    if (!script(d).has_device) return std::nullopt;
    return audio::Device{shared_from_this(), d, d == audio::Direction::kInput ? "fake-in" : "fake-out", "Fake"};
  }

  platform::Result<std::unique_ptr<audio::Stream>> Build(audio::Direction d, const audio::StreamConfig& c,
                                                         std::unique_ptr<audio::InputHandler> in,
                                                         std::unique_ptr<audio::OutputHandler> out) {
    std::unique_lock lock(mu_);
    auto record = std::make_unique<StreamRecord>(StreamRecord{d, c, false, false, std::move(in), std::move(out)});
    StreamRecord* r = record.get();
    records_.push_back(std::move(record));
    if (script(d).hold_build) cv_.wait(lock, [&] { return released_; });
    if (!script(d).build_error.empty()) {
      r->dropped = true;
      r->input.reset();
      r->output.reset();
      return platform::Fail(script(d).build_error);
    }
    return std::unique_ptr<audio::Stream>(std::make_unique<FakeStream>(shared_from_this(), r));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Script input_;
  Script output_;
  std::vector<std::unique_ptr<StreamRecord>> records_;
};

}  // namespace desktop::voice::testing
