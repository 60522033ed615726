// The rig of the voice measurement programs: a private PulseAudio daemon, a
// murmurd, and two desktop cores (in-process hosts, each with its own
// kivo-bridge) connected to it, A talking and B listening through the page
// commands. Set-up failures throw std::runtime_error.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/pulse_fixture.h"

namespace desktop::voice::rig {

inline nlohmann::json Call(bridge::testing::TestHost& host, const std::string& name,
                           nlohmann::json args = nlohmann::json::object()) {
  auto answer = lib::testing::Call(host.app(), name, std::move(args));
  if (!answer || !answer->resolved) {
    throw std::runtime_error(name + " failed: " + (answer ? answer->value.dump() : "no answer"));
  }
  return answer->value;
}

class TwoCores {
 public:
  explicit TwoCores(const std::string& bridge_path) : murmur_(ca_) {
    pulse_.UseInThisProcess();
    setenv("SSL_CERT_FILE", ca_.ca_file().c_str(), 1);  // inherited by both kivo-bridges
    murmur_.Start();
    dir_.Install(bridge_path);
    Join(a, "alice");
    Join(b, "bob");
  }
  ~TwoCores() {
    StopAudio();
    try {
      Call(a, "kivo_disconnect");
      Call(b, "kivo_disconnect");
    } catch (const std::exception&) {
      // the rig goes down all the same
    }
  }

  void StartAudio() {
    Call(b, "kivo_voice_start_playback");
    Call(a, "kivo_voice_start_capture");
  }
  void StopAudio() {
    lib::testing::Call(a.app(), "kivo_voice_stop_capture", nlohmann::json::object());
    lib::testing::Call(b.app(), "kivo_voice_stop_playback", nlohmann::json::object());
  }

  kivo::testing::PulseServer& pulse() { return pulse_; }
  // Where a further core finds kivo-bridge.
  const std::filesystem::path& program_dir() const { return dir_.path(); }

  // Connects `host` to the rig's murmurd as `name` and waits until it is in.
  void Join(bridge::testing::TestHost& host, const std::string& name) {
    Call(host, "kivo_connect", {{"host", "127.0.0.1"}, {"port", murmur_.port()}, {"username", name}, {"password", ""}});
    auto connected = host.events().WaitFor(
        [](const nlohmann::json& e) { return e.value("event", "") == "state_change" && e.value("state", 0) == 3; },
        std::chrono::seconds(15));
    if (!connected) throw std::runtime_error(name + " did not connect: " + murmur_.Log());
  }

 private:
  kivo::testing::PulseServer pulse_;
  kivo::testing::CertAuthority ca_;
  kivo::testing::MurmurServer murmur_;
  bridge::testing::ProgramDir dir_;

 public:
  lib::testing::ProgramHost a{dir_.path()};
  lib::testing::ProgramHost b{dir_.path()};
};

}  // namespace desktop::voice::rig
