// The choice of microphone and speaker on the PulseAudio rig, in a call
// with the scripted server: a desktop core (the page commands, its real
// kivo-bridge) hears a talker the server relays and sends its microphone to
// the server. A second speaker and a second microphone chosen mid-call take
// the voice at once; the chosen speaker unplugged (its module unloaded)
// leaves the call on the default, and plugged in again takes it back, and
// so does the chosen microphone; the page is told each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/lib/testing/scripted_call.h"
#include "client/desktop/src/lib/testing/trusting_ca.h"
#include "client/desktop/src/voice/codec.h"
#include "client/desktop/src/voice/testing/test_util.h"
#include "client/testing/desktop_fixture.h"
#include "client/testing/pulse_fixture.h"
#include "client/testing/records.h"
#include "client/testing/scripted_server.h"

namespace desktop::voice {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace kt = kivo::testing;

// The tones: what the server relays, and what each microphone hears.
constexpr double kRelayed = 440.0, kDefaultMicTone = 660.0, kSecondMicTone = 1000.0;

const char* const kSecondSink = "module-null-sink sink_name=spk2 sink_properties=device.description=Headset";
const char* const kSecondMic =
    "module-remap-source source_name=mic2 master=mic2src.monitor source_properties=device.description=HeadsetMic";

class AudioDevices : public lib::testing::TrustingTestCa {
 protected:
  AudioDevices() {
    pulse_.UseInThisProcess();
    dir_.Install(KIVO_BRIDGE_PATH);
    Load(kSecondSink);
    Load("module-null-sink sink_name=mic2src sink_properties=device.description=HeadsetFeed");
    Load(kSecondMic);
  }
  void Load(const std::string& module) {
    std::vector<std::string> args{"load-module"};
    std::istringstream words(module);
    for (std::string w; words >> w;) args.push_back(w);
    pulse_.Pactl(args);
  }
  // The speaker ("spk" or "spk2") that the desktop's playing stream is on
  // (the players feed the microphones' sinks), "" for none.
  std::string SinkOfStream() const {
    std::map<std::string, std::string> names;  // by index
    std::istringstream sinks(pulse_.Pactl({"list", "short", "sinks"}));
    for (std::string line; std::getline(sinks, line);) {
      std::istringstream f(line);
      std::string index, name;
      f >> index >> name;
      names[index] = name;
    }
    std::istringstream inputs(pulse_.Pactl({"list", "short", "sink-inputs"}));
    for (std::string line; std::getline(inputs, line);) {
      std::istringstream f(line);
      std::string index, sink;
      f >> index >> sink;
      if (names[sink] == "spk" || names[sink] == "spk2") return names[sink];
    }
    return "";
  }

  kt::PulseServer pulse_;
  bridge::testing::ProgramDir dir_;
  kt::TempDir files_{"kivo-devices"};
};

// The share of `frequency` in the last 200 ms recorded.
double RecentTone(const kt::PulseRecorder& recorder, double frequency) {
  std::vector<std::int16_t> all = recorder.Snapshot();
  if (all.size() < 9600) return 0.0;
  std::vector<std::int16_t> recent(all.end() - 9600, all.end());
  return kt::ToneShare(recent, frequency);
}

TEST_F(AudioDevices, ChosenDevicesTakeTheCallAndAnUnpluggedSpeakerFallsBackAndReturns) {
  const std::string mic_tone = files_.File("mic.wav"), mic2_tone = files_.File("mic2.wav");
  kt::MakeTone(mic_tone, kDefaultMicTone, 60.0, 0.3);
  kt::MakeTone(mic2_tone, kSecondMicTone, 60.0, 0.3);
  kt::PulseRecorder speaker(pulse_, "spk.monitor"), headset(pulse_, "spk2.monitor");
  kt::ScriptedServer server(ca_->IssueLocalhost("devices"));
  lib::testing::ProgramHost host(dir_.path());
  ASSERT_NO_FATAL_FAILURE(lib::testing::ConnectToScripted(host, server));
  const auto call = [&](const std::string& name, json args = json::object()) {
    auto answer = lib::testing::Call(host.app(), name, std::move(args));
    EXPECT_TRUE(answer && answer->resolved) << name << ": " << (answer ? answer->value.dump() : "no answer");
    return answer ? answer->value : json();
  };

  // The lists: descriptions, no monitors, the choices empty.
  const json listed = call("kivo_list_audio_devices");
  EXPECT_EQ(listed["inputs"], json::parse(R"([{"id":"mic","name":"Mic"},{"id":"mic2","name":"HeadsetMic"}])"));
  EXPECT_EQ(listed["outputs"], json::parse(R"([{"id":"spk","name":"Speaker"},{"id":"micsrc","name":"MicFeed"},)"
                                           R"({"id":"spk2","name":"Headset"},{"id":"mic2src","name":"HeadsetFeed"}])"));
  EXPECT_EQ(listed["input"], "");
  EXPECT_EQ(listed["output"], "");

  // The talker the server relays, one packet each 10 ms, for the whole call.
  std::jthread talker([&](std::stop_token stop) {
    testing::PacketMaker maker(kRelayed);
    auto next = Clock::now();
    for (std::int64_t sequence = 0; !stop.stop_requested(); ++sequence) {
      server.SendTunnelVoice(7, sequence, maker.Next());
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });
  kt::PulsePlayer mic(pulse_, mic_tone), mic2(pulse_, mic2_tone, "mic2src");
  EXPECT_EQ(call("kivo_voice_start_capture"), nullptr);
  EXPECT_EQ(call("kivo_voice_start_playback"), nullptr);

  // The microphone's tone in the last packets the server has.
  const auto sent_tone = [&](double frequency) {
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
    if (all.size() < 30) return 0.0;
    Decoder decoder = Decoder::Create().value();
    std::vector<std::int16_t> pcm;
    for (std::size_t i = all.size() - 30; i < all.size(); ++i) {
      std::int16_t out[480];
      const auto& p = all[i].payload;
      if (opus_decode(decoder.get(), p.data(), static_cast<opus_int32>(p.size()), out, 480, 0) == 480) {
        if (i >= all.size() - 20) pcm.insert(pcm.end(), out, out + 480);  // the first ten settle the decoder
      }
    }
    return kt::ToneShare(pcm, frequency);
  };
  const auto tone_at = [](const kt::PulseRecorder& r) { return [&r] { return RecentTone(r, kRelayed) > 0.5; }; };
  ASSERT_TRUE(kt::Eventually(tone_at(speaker), 15s)) << "the default speaker plays the talker";
  ASSERT_TRUE(kt::Eventually([&] { return sent_tone(kDefaultMicTone) > 0.5; }, 15s))
      << "the default microphone is sent";

  // Both chosen mid-call: the streams move; the page is told.
  EXPECT_EQ(call("kivo_set_audio_device", {{"direction", "output"}, {"id", "spk2"}}), nullptr);
  EXPECT_EQ(call("kivo_set_audio_device", {{"direction", "input"}, {"id", "mic2"}}), nullptr);
  EXPECT_TRUE(kt::Eventually(tone_at(headset), 10s)) << "the chosen speaker plays the talker";
  EXPECT_TRUE(kt::Eventually([&] { return RecentTone(speaker, kRelayed) < 0.1; }, 10s)) << "the default plays on";
  EXPECT_TRUE(kt::Eventually([&] { return sent_tone(kSecondMicTone) > 0.5; }, 10s)) << "the chosen microphone is sent";
  const auto told = [&](bool missing) {
    return [missing](const json& e) {
      return e.value("event", "") == "audio_devices" && e.value("output", "") == "spk2" &&
             e.value("input", "") == "mic2" && e.value("output_missing", !missing) == missing;
    };
  };
  EXPECT_TRUE(host.events().WaitFor(told(false), 10s));
  EXPECT_EQ(SinkOfStream(), "spk2");

  // Unplugged: the call goes on the default within a moment.
  const auto unplugged = Clock::now();
  ASSERT_TRUE(pulse_.UnloadDevice("spk2"));
  ASSERT_TRUE(kt::Eventually([&] { return SinkOfStream() == "spk"; }, 10s, 5ms));
  const auto fell_back = Clock::now() - unplugged;
  std::printf("the call was on the default speaker %.0f ms after the chosen one went\n",
              std::chrono::duration<double, std::milli>(fell_back).count());
  EXPECT_LT(fell_back, 5s) << "a generous bound for a loaded machine; it should take well under 1 s";
  EXPECT_TRUE(kt::Eventually(tone_at(speaker), 10s)) << "the default speaker plays the talker again";
  EXPECT_TRUE(host.events().WaitFor(told(true), 10s));

  // Plugged in again: the call is back on it.
  const auto replugged = Clock::now();
  Load(kSecondSink);
  ASSERT_TRUE(kt::Eventually([&] { return SinkOfStream() == "spk2"; }, 10s, 5ms));
  std::printf("the call was back on the chosen speaker %.0f ms after it came back\n",
              std::chrono::duration<double, std::milli>(Clock::now() - replugged).count());
  kt::PulseRecorder again(pulse_, "spk2.monitor");  // the first went with the sink
  EXPECT_TRUE(kt::Eventually(tone_at(again), 10s)) << "the chosen speaker plays the talker again";
  EXPECT_TRUE(host.events().WaitFor(told(false), 10s, 1));

  // The chosen microphone unplugged and plugged in again, the same way.
  ASSERT_TRUE(pulse_.UnloadDevice("mic2"));
  EXPECT_TRUE(kt::Eventually([&] { return sent_tone(kDefaultMicTone) > 0.5; }, 10s))
      << "the default microphone is sent";
  EXPECT_TRUE(host.events().WaitFor(
      [](const json& e) { return e.value("event", "") == "audio_devices" && e.value("input_missing", false); }, 10s));
  Load(kSecondMic);
  EXPECT_TRUE(kt::Eventually([&] { return sent_tone(kSecondMicTone) > 0.5; }, 10s)) << "the chosen microphone again";

  // Back to the system default.
  EXPECT_EQ(call("kivo_set_audio_device", {{"direction", "output"}, {"id", ""}}), nullptr);
  EXPECT_TRUE(kt::Eventually([&] { return SinkOfStream() == "spk"; }, 10s));
  auto refused = lib::testing::Call(host.app(), "kivo_set_audio_device", json{{"direction", "sideways"}, {"id", ""}});
  ASSERT_TRUE(refused && !refused->resolved);
  EXPECT_EQ(refused->value, "unknown audio direction: sideways");

  talker.request_stop();
  talker.join();
  EXPECT_EQ(call("kivo_voice_stop_capture"), nullptr);
  EXPECT_EQ(call("kivo_voice_stop_playback"), nullptr);
}

}  // namespace
}  // namespace desktop::voice
