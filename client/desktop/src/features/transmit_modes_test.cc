// The transmit modes on the whole road without a window: a desktop core
// driven by the page commands, its microphone fed on a private PulseAudio
// daemon, its voice counted where it arrives. Through murmurd at another
// client: what each mode sends of silence, low noise and speech, mute and
// deafen in each mode, push to talk held and not, the modes switched in
// one call; at the scripted server: the flag on the last packet of a burst.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/common/base64/base64.h"
#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/lib/testing/scripted_call.h"
#include "client/desktop/src/lib/testing/trusting_ca.h"
#include "client/desktop/src/voice/transmit.h"
#include "client/testing/bridge_process.h"
#include "client/testing/desktop_fixture.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/pulse_fixture.h"
#include "client/testing/scripted_server.h"
#include "client/testing/voice_listener.h"

namespace desktop::voice {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace kt = kivo::testing;

constexpr std::size_t kFrame = 480;
// A frame louder than this is speech for the envelope check.
constexpr double kLoudDb = -40.0;
// The voice-activity threshold of the cases, in dB below full scale.
constexpr int kThresholdDb = 45;

bool IsConnected(const json& e) { return e.value("event", "") == "state_change" && e.value("state", 0) == 3; }

json CallOk(bridge::testing::TestHost& host, const std::string& name, json args = json::object()) {
  auto answer = lib::testing::Call(host.app(), name, std::move(args));
  EXPECT_TRUE(answer && answer->resolved) << name << ": " << (answer ? answer->value.dump() : "no answer");
  return answer ? answer->value : json("no answer");
}

std::vector<double> FrameLevels(const std::vector<std::int16_t>& pcm) {
  std::vector<double> levels;
  for (double rms : kt::Envelope(pcm, kFrame)) levels.push_back(rms > 0 ? 20.0 * std::log10(rms / 32768.0) : -96.0);
  return levels;
}

std::size_t FirstLoud(const std::vector<double>& levels) {
  return static_cast<std::size_t>(std::find_if(levels.begin(), levels.end(), [](double l) { return l > kLoudDb; }) -
                                  levels.begin());
}

class TransmitModes : public lib::testing::TrustingTestCa {
 protected:
  TransmitModes() {
    pulse_.UseInThisProcess();
    dir_.Install(KIVO_BRIDGE_PATH);
  }

  kt::PulseServer pulse_;
  bridge::testing::ProgramDir dir_;
  kt::TempDir files_{"kivo-transmit"};
};

TEST_F(TransmitModes, EachModeSendsWhatItShouldAtMurmurdsOtherClient) {
  const std::string silence = files_.File("silence.wav"), noise = files_.File("noise.wav"),
                    speech = files_.File("speech.wav");
  kt::MakeSilence(silence, 1.5);
  std::vector<std::int16_t> hiss(72000);
  std::mt19937 random(5);
  std::normal_distribution<double> sample(0.0, 60.0);  // about -55 dB below full scale
  for (std::int16_t& s : hiss) s = static_cast<std::int16_t>(sample(random));
  kt::WriteWav(noise, hiss);
  kt::MakeSpeech(speech, "Hello, one two.");
  std::vector<std::int16_t> spoken = kt::ReadSamples(speech);
  spoken.insert(spoken.begin(), 24000, 0);  // half a second before the first word
  kt::WriteWav(speech, spoken);
  const std::vector<double> said = FrameLevels(spoken);
  const std::size_t onset = FirstLoud(said);
  // the span the detector may send: from the first to the last frame above
  // the threshold the cases set
  std::size_t start = 0, end = said.size();
  while (start < end && said[start] <= -kThresholdDb) ++start;
  while (end > start && said[end - 1] <= -kThresholdDb) --end;
  ASSERT_GT(onset, 0u);
  ASSERT_LT(onset + 3, end);

  kt::MurmurServer murmur(*ca_);
  murmur.Start();
  lib::testing::ProgramHost host(dir_.path());
  CallOk(host, "kivo_connect", {{"host", "127.0.0.1"}, {"port", murmur.port()}, {"username", "kim"}, {"password", ""}});
  ASSERT_TRUE(host.events().WaitFor(IsConnected, 15s)) << murmur.Log();
  kt::VoiceListener listener(KIVO_BRIDGE_PATH, murmur.port(), ca_->ca_file(), "listener");
  EXPECT_EQ(CallOk(host, "kivo_voice_start_capture"), nullptr);

  enum class Sent { kNothing, kEverything, kSpeech };
  const struct {
    const char* name;
    const char* mode;
    const std::string& audio;
    bool mute, deaf, held;
    Sent sent;
  } cases[] = {
      {"continuous sends silence as ever", "continuous", silence, false, false, false, Sent::kEverything},
      {"voice activity, silence", "voice_activity", silence, false, false, false, Sent::kNothing},
      {"voice activity, low noise", "voice_activity", noise, false, false, false, Sent::kNothing},
      {"voice activity, speech", "voice_activity", speech, false, false, false, Sent::kSpeech},
      {"push to talk, not held", "push_to_talk", speech, false, false, false, Sent::kNothing},
      {"push to talk, held", "push_to_talk", speech, false, false, true, Sent::kEverything},
      {"continuous, muted", "continuous", speech, true, false, false, Sent::kNothing},
      {"continuous, deafened", "continuous", speech, false, true, false, Sent::kNothing},
      {"voice activity, muted", "voice_activity", speech, true, false, false, Sent::kNothing},
      {"voice activity, deafened", "voice_activity", speech, false, true, false, Sent::kNothing},
      {"push to talk held, muted", "push_to_talk", speech, true, false, true, Sent::kNothing},
      {"push to talk held, deafened", "push_to_talk", speech, false, true, true, Sent::kNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallOk(host, "kivo_self_mute", {{"mute", c.mute}});
    CallOk(host, "kivo_self_deaf", {{"deaf", c.deaf}});
    CallOk(host, "kivo_voice_push_to_talk", {{"held", c.held}, {"source", "button"}});
    const std::size_t from = listener.Count();
    CallOk(host, "kivo_voice_set_transmit", {{"mode", c.mode}, {"threshold", kThresholdDb}});
    kt::PulsePlayer player(pulse_, c.audio);
    ASSERT_TRUE(player.Wait(20s));
    // a mode that sends nothing of silence ends the case, and then
    // nothing more may come
    CallOk(host, "kivo_voice_push_to_talk", {{"held", false}, {"source", "button"}});
    CallOk(host, "kivo_voice_set_transmit", {{"mode", "push_to_talk"}, {"threshold", kThresholdDb}});
    ASSERT_TRUE(listener.WaitQuiet(600ms, 10s)) << "voice goes on after the case";
    const std::vector<std::int16_t> heard = listener.Audio(from);
    const std::size_t packets = listener.Count() - from;
    std::printf("%s: %zu packets\n", c.name, packets);
    switch (c.sent) {
      case Sent::kNothing: EXPECT_EQ(packets, 0u); break;
      case Sent::kEverything: EXPECT_GT(packets, 100u); break;
      case Sent::kSpeech: {
        // from a little before the first word to within the hold after the
        // last, counted in what was heard (a loaded machine may stretch the
        // speech itself)
        EXPECT_GE(packets, (end - start) / 2);
        // the first 30 ms of speech are all there, with what came just
        // before them: the burst starts ahead of the onset, and the
        // onset's energy (a frame before it to 30 ms after, so that the
        // frames' alignment does not matter) is the source's
        const std::vector<double> got = FrameLevels(heard);
        const std::size_t first = FirstLoud(got);
        ASSERT_LT(first + 3, got.size());
        EXPECT_GE(first, 2u) << "nothing was sent ahead of the onset";
        double want = 0, have = 0;
        for (std::size_t i = 0; i < 4; ++i) {
          want += std::pow(10.0, said[onset - 1 + i] / 10.0);
          have += std::pow(10.0, got[first - 1 + i] / 10.0);
        }
        std::printf("onset: %zu frames sent ahead of it, its first 30 ms at %.1f dB of the source's\n", first,
                    10.0 * std::log10(have / want));
        EXPECT_GT(have, 0.25 * want);
        std::size_t last = got.size();
        while (last > 0 && got[last - 1] <= -kThresholdDb) --last;
        std::printf("after the last word: %zu frames\n", got.size() - last);
        EXPECT_LE(got.size() - last, static_cast<std::size_t>(kHoldFrames) + 3) << "sent past the hold";
        EXPECT_LE(first, kPreRollFrames + 5) << "sent long before the onset";
        break;
      }
    }
  }
  EXPECT_EQ(CallOk(host, "kivo_voice_stop_capture"), nullptr);
  CallOk(host, "kivo_disconnect");
}

// Push to talk held and let go twice: each burst's last packet, and only
// that one, carries the end-of-transmission bit.
TEST_F(TransmitModes, TheLastPacketOfABurstCarriesTheFlag) {
  const std::string tone = files_.File("tone.wav");
  kt::MakeTone(tone, 440.0, 6.0, 0.3);
  const kt::CertFiles cert = ca_->IssueLocalhost("flag");
  kt::ScriptedServer server(cert);
  lib::testing::ProgramHost host(dir_.path());
  ASSERT_NO_FATAL_FAILURE(lib::testing::ConnectToScripted(host, server));

  // Every voice packet the server has, by the tunnel or by UDP, in order.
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
    std::size_t n = 0;
    for (const auto& v : packets()) n += v.last ? 1 : 0;
    return n;
  };

  CallOk(host, "kivo_voice_set_transmit", {{"mode", "push_to_talk"}, {"threshold", 40}});
  EXPECT_EQ(CallOk(host, "kivo_voice_start_capture"), nullptr);
  kt::PulsePlayer player(pulse_, tone);
  for (std::size_t burst = 1; burst <= 2; ++burst) {
    SCOPED_TRACE(burst);
    const std::size_t before = packets().size();
    CallOk(host, "kivo_voice_push_to_talk", {{"held", true}, {"source", "key"}});
    ASSERT_TRUE(kt::Eventually([&] { return packets().size() >= before + 30; }, 10s));
    CallOk(host, "kivo_voice_push_to_talk", {{"held", false}, {"source", "key"}});
    ASSERT_TRUE(kt::Eventually([&] { return lasts() == burst; }, 10s));
  }
  ASSERT_TRUE(player.Wait(20s));
  const std::vector<kt::ClientVoice> all = packets();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all.back().last);
  EXPECT_EQ(lasts(), 2u) << "nothing but the end of each burst is flagged";
  EXPECT_EQ(CallOk(host, "kivo_voice_stop_capture"), nullptr);
}

}  // namespace
}  // namespace desktop::voice
