// The whole voice road without a window: desktop cores (an in-process host
// each, with its own kivo-bridge) driven by the page commands, on a private
// PulseAudio daemon. Speech fed to the virtual microphone must come out of
// the virtual speaker with its envelope intact: through murmurd from one
// core to another, and through the scripted server's echo test back to the
// core that talks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/lib/testing/scripted_call.h"
#include "client/desktop/src/lib/testing/trusting_ca.h"
#include "client/desktop/src/lib/testing/voice_rig.h"
#include "client/desktop/src/voice/testing/test_util.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/pulse_fixture.h"
#include "client/testing/scripted_server.h"

namespace desktop::voice {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace kt = kivo::testing;

constexpr const char* kSpeech =
    "The quick brown fox jumps over the lazy dog. Seven silver swans swam silently seaward. "
    "One, two, three, four, five.";

bool IsConnected(const json& e) { return e.value("event", "") == "state_change" && e.value("state", 0) == 3; }

json CallOk(bridge::testing::TestHost& host, const std::string& name, json args = json::object()) {
  auto answer = lib::testing::Call(host.app(), name, std::move(args));
  EXPECT_TRUE(answer && answer->resolved) << name << ": " << (answer ? answer->value.dump() : "no answer");
  return answer ? answer->value : json("no answer");
}

using rig::Likeness;

// What the suites print of a comparison, and what they expect of it: the
// speech heard well piece by piece. How far the pieces' lags spread is
// printed, not judged: a loaded machine makes the virtual devices drop
// stretches of audio, each of which moves the rest of the speech.
void ExpectHeard(const char* road, const Likeness& like) {
  std::printf("%s: envelope correlation %.3f (median of the pieces), %.3f whole at %zu ms, the pieces spread over"
              " %zu ms:%s\n",
              road, like.pieces, like.whole, like.lag * 10, like.shift * 10, like.lags.c_str());
  EXPECT_GT(like.pieces, 0.8) << like.lags;
}

class VoiceRoad : public lib::testing::TrustingTestCa {
 protected:
  VoiceRoad() {
    pulse_.UseInThisProcess();
    dir_.Install(KIVO_BRIDGE_PATH);
    kt::MakeSpeech(speech_, kSpeech);
  }

  kt::PulseServer pulse_;
  bridge::testing::ProgramDir dir_;
  kt::TempDir files_{"kivo-road"};
  std::string speech_ = files_.File("speech.wav");
};

TEST_F(VoiceRoad, SpeechFromOneCoreComesOutOfTheOtherThroughMurmurd) {
  kt::MurmurServer murmur(*ca_);
  murmur.Start();
  lib::testing::ProgramHost a(dir_.path());
  lib::testing::ProgramHost b(dir_.path());
  for (auto [host, name] : {std::pair{&a, "alice"}, std::pair{&b, "bob"}}) {
    CallOk(*host, "kivo_connect",
           {{"host", "127.0.0.1"}, {"port", murmur.port()}, {"username", name}, {"password", ""}});
    ASSERT_TRUE(host->events().WaitFor(IsConnected, 15s)) << murmur.Log();
  }
  kt::PulseRecorder recorder(pulse_);  // before the speaker opens: see PulseRecorder
  EXPECT_EQ(CallOk(b, "kivo_voice_start_playback"), nullptr);
  EXPECT_EQ(CallOk(a, "kivo_voice_start_capture"), nullptr);

  Likeness like = rig::SpeakAndListen(pulse_, recorder, speech_);
  RecordProperty("envelope_correlation", std::to_string(like.pieces));
  ExpectHeard("murmurd road", like);

  EXPECT_EQ(CallOk(a, "kivo_voice_stop_capture"), nullptr);
  EXPECT_EQ(CallOk(b, "kivo_voice_stop_playback"), nullptr);
  CallOk(a, "kivo_disconnect");
  CallOk(b, "kivo_disconnect");
}

TEST_F(VoiceRoad, TheEchoTestPlaysACoresOwnVoiceBackToIt) {
  const kt::CertFiles cert = ca_->IssueLocalhost("echo");
  kt::ScriptedServer server(cert);
  lib::testing::ProgramHost host(dir_.path());
  ASSERT_NO_FATAL_FAILURE(lib::testing::ConnectToScripted(host, server));
  CallOk(host, "kivo_set_talk_target", {{"target", 30}});

  // The server's echo test: every voice packet for target 30 goes back to
  // its sender, by the road it came.
  std::atomic<bool> stop{false};
  std::atomic<int> echoed{0};
  std::thread echo([&] {
    const auto is_voice = [](const kt::Datagram& d) { return d.decrypted && !d.IsPing(); };
    std::size_t frames_seen = 0, datagrams_seen = 0;
    while (!stop) {
      if (auto f = server.WaitForFrame(kt::kUDPTunnel, 1ms, frames_seen)) {
        ++frames_seen;
        auto v = kt::ClientVoice::Parse(f->payload);
        if (v && v->codec() == 4 && v->target() == 30 && server.SendTunnelVoice(7, v->sequence, v->payload)) ++echoed;
      }
      if (auto d = server.WaitForDatagram(is_voice, 1ms, datagrams_seen)) {
        ++datagrams_seen;
        auto v = kt::ClientVoice::Parse(d->plain);
        if (v && v->codec() == 4 && v->target() == 30 && server.SendVoiceDatagram(7, v->sequence, v->payload)) {
          ++echoed;
        }
      }
    }
  });

  kt::PulseRecorder recorder(pulse_);  // before the speaker opens: see PulseRecorder
  EXPECT_EQ(CallOk(host, "kivo_voice_start_playback"), nullptr);
  EXPECT_EQ(CallOk(host, "kivo_voice_start_capture"), nullptr);
  Likeness like = rig::SpeakAndListen(pulse_, recorder, speech_);
  stop = true;
  echo.join();
  std::printf("echo test: %d frames echoed\n", echoed.load());
  EXPECT_GT(echoed.load(), 100);
  ExpectHeard("echo test", like);
  EXPECT_EQ(CallOk(host, "kivo_voice_stop_capture"), nullptr);
  EXPECT_EQ(CallOk(host, "kivo_voice_stop_playback"), nullptr);
}

}  // namespace
}  // namespace desktop::voice

namespace desktop::voice {
namespace {

class VoiceCommandsOnPulse : public ::testing::Test {
 protected:
  VoiceCommandsOnPulse() { pulse_.UseInThisProcess(); }
  json Call(const std::string& name) {
    auto answer = lib::testing::Call(host_.app(), name, json::object());
    return answer ? answer->value : json("no answer");
  }
  kt::PulseServer pulse_;
  bridge::testing::ProgramDir dir_;
  lib::testing::ProgramHost host_{dir_.path()};
};

// PulseAudio moves the streams of a device that goes to the one that takes
// its place; only when no device is left are they cut off.
TEST_F(VoiceCommandsOnPulse, DevicesThatDisappearWhileRunningLeaveTheProgramWorking) {
  testing::CapturedLines lines;
  EXPECT_EQ(Call("kivo_voice_start_capture"), nullptr);
  EXPECT_EQ(Call("kivo_voice_start_playback"), nullptr);
  ASSERT_TRUE(pulse_.UnloadDevice("mic"));
  ASSERT_TRUE(pulse_.UnloadDevice("spk"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(lines.lines().empty()) << "both streams moved to the devices left";
  ASSERT_TRUE(pulse_.UnloadDevice("micsrc"));  // the last sink and source
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (lines.lines().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> got = lines.lines();
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rfind("[voice] capture stream error: ", 0), 0u) << got[0];
  EXPECT_EQ(got[1].rfind("[voice] playback stream error: ", 0), 0u) << got[1];

  EXPECT_EQ(Call("kivo_voice_stop_capture"), nullptr);
  EXPECT_EQ(Call("kivo_voice_stop_playback"), nullptr);
  EXPECT_EQ(Call("kivo_voice_start_capture"), "no input (microphone) device available");
  EXPECT_EQ(Call("kivo_voice_start_playback"), "no output (speaker) device available");
}

// The server going away mid-stream: one line per stream, and the stops
// still end both threads.
TEST_F(VoiceCommandsOnPulse, AServerCutOffMidStreamIsOneLineAndStopStillEndsTheThreads) {
  testing::CapturedLines lines;
  EXPECT_EQ(Call("kivo_voice_start_capture"), nullptr);
  EXPECT_EQ(Call("kivo_voice_start_playback"), nullptr);
  ASSERT_TRUE(pulse_.UnloadProtocol());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (lines.lines().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lines.lines().size(), 2u);
  EXPECT_EQ(Call("kivo_voice_stop_capture"), nullptr);
  EXPECT_EQ(Call("kivo_voice_stop_playback"), nullptr);
  EXPECT_EQ(Call("kivo_voice_start_capture"), "no input (microphone) device available");
}

}  // namespace
}  // namespace desktop::voice
