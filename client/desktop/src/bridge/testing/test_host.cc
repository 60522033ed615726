/*
 * Backs the bridge tests with a host. RecordingSink keeps each page event both parsed and as sent,
 * under one mutex, and wakes anyone blocked in WaitFor. ProgramDir creates a temporary directory
 * in which the sidecar program is linked under kSidecarName. TestHost assembles an App from that
 * sink, a child-process facility that looks in the directory, and a BridgeState holding the given
 * sinks. On destruction it drops any child and waits for that child's bridge_terminated event.
 */
#include "client/desktop/src/bridge/testing/test_host.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "client/desktop/src/bridge/reader.h"


namespace desktop::bridge::testing {

platform::Status RecordingSink::Emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mu_);
  // The failing switch is checked first, so refused events are neither recorded nor counted.
  if (failing_) return platform::Fail("the test host refuses events");
  if (event != kPageEvent) {
    ++other_;
    return platform::Ok();
  }
  // The parsed copy serves structural checks and the text serves byte-exact checks; both vectors
  // stay the same length.
  events_.push_back(Json::parse(payload_json));
  texts_.push_back(std::move(payload_json));
  cv_.notify_all();
  return platform::Ok();
}

void RecordingSink::SetFailing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}

std::vector<Json> RecordingSink::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> RecordingSink::Texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}

std::size_t RecordingSink::other_events() const {
  std::lock_guard lock(mu_);
  return other_;
}

std::optional<Json> RecordingSink::WaitFor(const EventPredicate& pred, std::chrono::milliseconds limit,
                                           std::size_t nth) const {
  std::unique_lock lock(mu_);
  std::optional<Json> found;
  // The predicate is rechecked on every notify. nth counts matching events from 0, so passing the
  // number already seen waits for a new one. On timeout the result is nullopt.
  cv_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const Json& e : events_) {
      if (pred(e) && seen++ == nth) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::size_t RecordingSink::Count(const EventPredicate& pred) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const Json& e : events_) n += pred(e) ? 1 : 0;
  return n;
}

EventPredicate IsEvent(std::string name) {
  return [name = std::move(name)](const Json& e) {
    auto it = e.find("event");
    return it != e.end() && it->is_string() && *it == name;
  };
}

ProgramDir::ProgramDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kivo-bridge-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the buffer in place, which is why pattern is stored afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ProgramDir::~ProgramDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void ProgramDir::Install(const std::filesystem::path& program) const {
  // Any existing link is removed first, because create_symlink fails when the name already exists.
  Uninstall();
  std::filesystem::create_symlink(program, path_ / kSidecarName);
}

void ProgramDir::Uninstall() const {
  std::error_code ec;
  std::filesystem::remove(path_ / kSidecarName, ec);
}

void record_voice_packet(const platform::AppHandle& app, std::int64_t session, std::int64_t sequence,
                         std::span<const std::uint8_t> data) {
  // On a host that manages no RecordedVoice, packets are dropped.
  RecordedVoice* recorded = app->state().Get<RecordedVoice>();
  if (recorded == nullptr) return;
  std::lock_guard lock(recorded->mu);
  recorded->packets.push_back({session, sequence, {data.begin(), data.end()}});
}

TestHost::TestHost(const std::filesystem::path& program_dir, VoicePacketSink voice, BandwidthSink bandwidth,
                   VoicePacketSink last_voice)
    : sink_(std::make_shared<RecordingSink>()),
      app_(std::make_shared<platform::App>(
          sink_, std::make_shared<platform::ChildProcesses>(
                     std::vector<std::string>{std::string(kSidecarDeclaration)}, program_dir))) {
  app_->state().Manage(std::make_shared<BridgeState>(voice, bandwidth, last_voice));
}

TestHost::~TestHost() {
  // The terminations already seen are counted before the child is dropped. For example, with one
  // earlier termination, WaitFor waits up to five seconds for the second one.
  const std::size_t ended = sink_->Count(IsEvent("bridge_terminated"));
  bool had_child = false;
  {
    std::lock_guard lock(bridge().child.mu);
    had_child = bridge().child.handle != nullptr;
    bridge().child.handle.reset();
  }
  if (had_child) sink_->WaitFor(IsEvent("bridge_terminated"), std::chrono::seconds(5), ended);
}

bool TestHost::sidecar_running() const {
  std::lock_guard lock(bridge().child.mu);
  return bridge().child.handle != nullptr;
}

int TestHost::sidecar_pid() const {
  std::lock_guard lock(bridge().child.mu);
  return bridge().child.handle ? bridge().child.handle->pid() : -1;
}

std::size_t TestHost::pending_count() const {
  std::lock_guard lock(bridge().pending.mu);
  return bridge().pending.slots.size();
}

std::filesystem::path FakeSidecarPath() { return DESKTOP_FAKE_SIDECAR; }

}  // namespace desktop::bridge::testing
