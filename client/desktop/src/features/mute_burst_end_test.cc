// A mute or a deafen in continuous mode ends the burst as its end does in
// the other modes: a desktop core (the page commands, its real kivo-bridge)
// in a call with the scripted server, its microphone a scripted audio host
// fed by the test; the last packet that reaches the server before the mute
// carries the end-of-transmission bit, and nothing follows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/lib/testing/scripted_call.h"
#include "client/desktop/src/lib/testing/trusting_ca.h"
#include "client/desktop/src/platform/audio/audio.h"
#include "client/desktop/src/voice/testing/fake_audio_host.h"
#include "client/testing/desktop_fixture.h"
#include "client/testing/records.h"
#include "client/testing/scripted_server.h"

namespace desktop::voice {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace kt = kivo::testing;

class MuteEndsTheBurst : public lib::testing::TrustingTestCa {};

TEST_F(MuteEndsTheBurst, TheLastPacketBeforeAMuteOrADeafenCarriesTheFlag) {
  bridge::testing::ProgramDir dir;
  dir.Install(KIVO_BRIDGE_PATH);
  kt::ScriptedServer server(ca_->IssueLocalhost("mute-end"));
  lib::testing::ProgramHost host(dir.path());
  auto audio = std::make_shared<testing::FakeAudioHost>();
  host.app()->state().Manage(std::make_shared<platform::audio::HostOverride>(audio));
  ASSERT_NO_FATAL_FAILURE(lib::testing::ConnectToScripted(host, server));

  const auto call = [&](const std::string& name, json args = json::object()) {
    auto answer = lib::testing::Call(host.app(), name, std::move(args));
    ASSERT_TRUE(answer && answer->resolved) << name << ": " << (answer ? answer->value.dump() : "no answer");
  };
  // Every voice packet the server has, by the tunnel or by UDP, by number.
  const auto packets = [&] {
    std::vector<kt::ClientVoice> all;
    for (const kt::Frame& f : server.Frames()) {
      if (f.type != kt::kUDPTunnel) continue;
      if (auto v = kt::ClientVoice::Parse(f.payload)) all.push_back(*v);
    }
    for (const kt::Datagram& d : server.Datagrams()) {
      if (!d.decrypted || d.IsPing()) continue;
      if (auto v = kt::ClientVoice::Parse(d.plain)) all.push_back(*v);
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    return all;
  };
  const auto lasts = [&] {
    const std::vector<kt::ClientVoice> all = packets();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& v) { return v.last; }));
  };
  // A 440 Hz tone, 10 ms at a time, into the microphone stream (the first
  // the host built); the test plays the device's thread.
  std::vector<float> tone(480);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0);
  const auto speak = [&](int frames) {
    for (int i = 0; i < frames; ++i) ASSERT_TRUE(audio->PushInput(0, tone)) << "no microphone stream runs";
  };

  ASSERT_NO_FATAL_FAILURE(call("kivo_voice_start_capture"));
  const struct {
    const char* command;
    const char* member;
  } cases[] = {{"kivo_self_mute", "mute"}, {"kivo_self_deaf", "deaf"}};
  std::size_t ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::size_t before = packets().size();
    ASSERT_NO_FATAL_FAILURE(speak(30));
    ASSERT_TRUE(kt::Eventually([&] { return packets().size() >= before + 30; }, 10s));
    EXPECT_EQ(lasts(), ended) << "flagged while still talking";
    ASSERT_NO_FATAL_FAILURE(call(c.command, {{c.member, true}}));
    // Heard while muted: encoded never, so nothing can come after the end.
    ASSERT_NO_FATAL_FAILURE(speak(30));
    ++ended;
    ASSERT_TRUE(kt::Eventually([&] { return lasts() == ended; }, 10s));
    const std::vector<kt::ClientVoice> all = packets();
    EXPECT_TRUE(all.back().last) << "packets after the flagged one";
    EXPECT_EQ(all.size(), before + 31) << "what was heard while muted went out, or what came before it was lost";
    ASSERT_NO_FATAL_FAILURE(call(c.command, {{c.member, false}}));
  }
  ASSERT_NO_FATAL_FAILURE(call("kivo_voice_stop_capture"));
}

}  // namespace
}  // namespace desktop::voice
