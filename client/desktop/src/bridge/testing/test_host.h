// An in-process host for the bridge's and the page commands' tests: an App
// whose events are recorded instead of reaching a web view, with the
// bridge's managed record in place, and a folder in which a test puts (or
// leaves out) the program that is started as kivo-bridge.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/desktop/src/bridge/bridge.h"
#include "client/desktop/src/platform/app.h"

namespace desktop::bridge::testing {

using Json = nlohmann::json;
using EventPredicate = std::function<bool(const Json&)>;

// Records every "kivo://event" payload, parsed back from the text the bridge
// emitted. Other event names are counted apart.
class RecordingSink : public platform::EventSink {
 public:
  platform::Status Emit(std::string_view event, std::string payload_json) override;

  // While set, Emit records nothing and fails, as a host that cannot deliver.
  void SetFailing(bool failing);

  std::vector<Json> Events() const;
  // The emitted texts, exactly as the bridge wrote them.
  std::vector<std::string> Texts() const;
  std::size_t other_events() const;

  // Waits up to `limit` for the `nth` (from 0) recorded payload that matches.
  std::optional<Json> WaitFor(const EventPredicate& pred, std::chrono::milliseconds limit,
                              std::size_t nth = 0) const;
  std::size_t Count(const EventPredicate& pred) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Json> events_;
  std::vector<std::string> texts_;
  std::size_t other_ = 0;
  bool failing_ = false;
};

// Matches payloads whose "event" is `name`.
EventPredicate IsEvent(std::string name);

// A fresh temporary folder that plays the folder of the running executable.
class ProgramDir {
 public:
  ProgramDir();
  ProgramDir(const ProgramDir&) = delete;
  ProgramDir& operator=(const ProgramDir&) = delete;
  ~ProgramDir();

  const std::filesystem::path& path() const { return path_; }
  // Makes `program` the kivo-bridge of this folder (a symbolic link).
  void Install(const std::filesystem::path& program) const;
  void Uninstall() const;

 private:
  std::filesystem::path path_;
};

class TestHost {
 public:
  // kivo-bridge is looked up in `program_dir`; the voice packets the reader
  // takes from it go to `voice` and its voice limits to `bandwidth` (none:
  // dropped, the page still gets them); the packets that end a burst go to
  // `last_voice` (none: to `voice`).
  explicit TestHost(const std::filesystem::path& program_dir, VoicePacketSink voice = nullptr,
                    BandwidthSink bandwidth = nullptr, VoicePacketSink last_voice = nullptr);
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;
  // Releases the sidecar's handle (so a well-behaved sidecar ends) and waits
  // a little for its reader to see the end.
  ~TestHost();

  const platform::AppHandle& app() const { return app_; }
  RecordingSink& events() const { return *sink_; }
  BridgeState& bridge() const { return bridge_state(app_); }

  bool sidecar_running() const;
  // The running sidecar's process id, or -1.
  int sidecar_pid() const;
  std::size_t pending_count() const;

 private:
  std::shared_ptr<RecordingSink> sink_;
  platform::AppHandle app_;
};

// What the reader handed to the voice sink: one packet.
struct VoicePacket {
  std::int64_t session;
  std::int64_t sequence;
  std::vector<std::uint8_t> data;
  bool operator==(const VoicePacket&) const = default;
};

// The packets a test's host was given, in order; put one into the host's
// managed state and give the host record_voice_packet as its sink.
struct RecordedVoice {
  std::vector<VoicePacket> Packets() const {
    std::lock_guard lock(mu);
    return packets;
  }

  mutable std::mutex mu;
  std::vector<VoicePacket> packets;
};

// A VoicePacketSink that appends to the app's RecordedVoice (none: dropped).
void record_voice_packet(const platform::AppHandle& app, std::int64_t session, std::int64_t sequence,
                         std::span<const std::uint8_t> data);

// The stand-in sidecar built beside these tests (see fake_sidecar.cc).
std::filesystem::path FakeSidecarPath();

}  // namespace desktop::bridge::testing
