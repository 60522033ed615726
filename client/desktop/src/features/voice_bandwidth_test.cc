// Voice under the server's bandwidth limit, through desktop cores (an
// in-process host each, with its own kivo-bridge) on a private PulseAudio
// daemon. murmurd drops the voice packets of a user beyond its `bandwidth=`:
// at a lower limit, speech must still reach the listener with its packets
// and its sound; at the default limit the encoder stays at 40000 bit/s. And
// a limit that the server changes during a connection must reach the
// encoder that is running.
//
// murmurd measures a user's rate over the last few seconds of packets as
// they arrive: when a loaded machine holds up the virtual microphone and
// then delivers its audio in a burst, packets are dropped that were sent in
// time. So each speech measurement may be taken up to three times and must
// succeed once; voice that does not fit loses a sixth or more every time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/lib/testing/voice_rig.h"
#include "client/desktop/src/voice/capture.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/pulse_fixture.h"
#include "client/testing/records.h"
#include "client/testing/scripted_server.h"

namespace desktop::voice {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace kt = kivo::testing;

// Long enough for several of the server's accounting windows.
constexpr const char* kSpeech =
    "Seven silver swans swam silently seaward. She sells sea shells by the sea shore, and the shells she "
    "sells are surely sea shells. Peter Piper picked a peck of pickled peppers. One, two, three, four, five.";

int CaptureBitrate(const bridge::testing::TestHost& host) {
  return host.app()->state().Get<VoiceState>()->capture_bitrate->load();
}

TEST(VoiceUnderMurmurdsLimit, SpeechKeepsItsPacketsAndItsSoundAndTheDefaultLimitKeepsTheFullBitrate) {
  kt::TempDir files("kivo-bandwidth");
  const std::string speech = files.File("speech.wav");
  kt::MakeSpeech(speech, kSpeech);
  const struct {
    int ini;  // murmurd's bandwidth=, 0 for its default
    int bitrate;
  } cases[] = {{48000, 14000}, {56000, 20960}, {0, kFullBitrate}};
  for (const auto& c : cases) {
    SCOPED_TRACE("bandwidth=" + std::to_string(c.ini));
    kt::MurmurOptions options;
    options.autoban = false;
    options.bandwidth = c.ini;
    rig::TwoCores rig(KIVO_BRIDGE_PATH, options);
    EXPECT_EQ(CaptureBitrate(rig.a), c.bitrate);
    rig.StartAudio(true);
    rig::Heard heard;
    for (int attempt = 0; attempt < 3; ++attempt) {
      heard = rig.Speak(speech);
      std::printf("bandwidth=%d: bitrate %d, %lld packets, %.2f %% missing in %lld gaps (longest %lld), %.1f bytes "
                  "a packet (%.1f in the fullest second), envelope correlation %.3f\n",
                  c.ini, CaptureBitrate(rig.a), static_cast<long long>(heard.packets), 100.0 * heard.MissingShare(),
                  static_cast<long long>(heard.gaps), static_cast<long long>(heard.longest_gap), heard.mean_bytes,
                  heard.peak_bytes, heard.likeness.pieces);
      if (heard.packets > 500 && heard.MissingShare() <= 0.01 && heard.likeness.pieces > 0.8) break;
    }
    EXPECT_GT(heard.packets, 500);
    EXPECT_LE(heard.MissingShare(), 0.01);
    EXPECT_GT(heard.likeness.pieces, 0.8);
    if (c.bitrate == kFullBitrate) {
      EXPECT_GT(heard.peak_bytes, 45.0) << "frames of a 40000 bit/s encoder";
    }
  }
}

// The scripted server states one limit after another; the microphone hears
// noise, of which libopus makes frames close to the bitrate it is set to.
TEST(VoiceUnderAChangingLimit, TheRunningEncoderFollowsEachLimitAndANewConnectionStartsWithoutOne) {
  kt::PulseServer pulse;
  pulse.UseInThisProcess();
  kt::CertAuthority ca;
  setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  kt::ScriptedServer server(ca.IssueLocalhost("limits"));
  server.SetUdpEcho(false);  // every frame through the tunnel, where the server sees it
  bridge::testing::ProgramDir dir;
  dir.Install(KIVO_BRIDGE_PATH);
  lib::testing::ProgramHost host(dir.path());

  kt::TempDir files("kivo-limits");
  std::vector<std::int16_t> noise(48000 * 60);
  std::minstd_rand random(7);
  std::uniform_int_distribution<int> level(-8000, 8000);
  for (std::int16_t& s : noise) s = static_cast<std::int16_t>(level(random));
  kt::WriteWav(files.File("noise.wav"), noise);

  const auto connect = [&](std::optional<std::uint32_t> limit) {
    lib::testing::PageCall call(
        host.app(), "kivo_connect",
        json{{"host", "127.0.0.1"}, {"port", server.port()}, {"username", "kivo"}, {"password", ""}});
    ASSERT_TRUE(call.Dispatch());
    ASSERT_TRUE(server.WaitForClient());
    kt::HandshakeOptions handshake;
    handshake.send_sync = false;
    ASSERT_TRUE(server.Handshake(handshake));
    kt::Fields sync;
    sync.Varint(1, handshake.session);
    if (limit) sync.Varint(2, *limit);
    ASSERT_TRUE(server.Send(kt::kServerSync, sync));
    auto answer = call.Wait();
    ASSERT_TRUE(answer && answer->resolved) << (answer ? answer->value.dump() : "");
  };
  const auto limits_stated = [&] { return host.events().Count(bridge::testing::IsEvent("max_bandwidth")); };

  connect(72000);
  ASSERT_TRUE(host.events().WaitFor(bridge::testing::IsEvent("max_bandwidth"), 15s));
  EXPECT_EQ(CaptureBitrate(host), kFullBitrate);
  auto started = lib::testing::Call(host.app(), "kivo_voice_start_capture", json::object());
  ASSERT_TRUE(started && started->resolved && started->value.is_null()) << (started ? started->value.dump() : "");
  kt::PulsePlayer player(pulse, files.File("noise.wav"));

  // Each limit comes in a ServerConfig; the frames from a short while after
  // it (those encoded before it may still be on their way) average close to
  // the fitted bitrate.
  const struct {
    std::uint32_t limit;
    int bitrate;
  } steps[] = {{56000, 20960}, {48000, 14000}, {20000, kLeastBitrate}, {64000, 28640}};
  for (const auto& step : steps) {
    SCOPED_TRACE("limit " + std::to_string(step.limit));
    const std::size_t stated = limits_stated();
    ASSERT_TRUE(server.Send(kt::kServerConfig, kt::Fields().Varint(1, step.limit).Varint(6, 100)));
    ASSERT_TRUE(host.events().WaitFor(bridge::testing::IsEvent("max_bandwidth"), 10s, stated));
    EXPECT_EQ(CaptureBitrate(host), step.bitrate);
    const std::size_t from = server.CountFrames(kt::kUDPTunnel) + 30;
    constexpr std::size_t kFrames = 150;
    ASSERT_TRUE(server.WaitForFrame(kt::kUDPTunnel, 10s, from + kFrames));
    std::vector<kt::Frame> frames = server.Frames();
    std::erase_if(frames, [](const kt::Frame& f) { return f.type != kt::kUDPTunnel; });
    double bytes = 0;
    for (std::size_t i = from; i < from + kFrames; ++i) {
      auto voice = kt::ClientVoice::Parse(frames[i].payload);
      ASSERT_TRUE(voice);
      bytes += static_cast<double>(voice->payload.size());
    }
    const double mean = bytes / kFrames, target = step.bitrate / 800.0;
    std::printf("limit %u: bitrate %d, %.1f bytes a frame\n", step.limit, step.bitrate, mean);
    EXPECT_GT(mean, 0.5 * target);
    EXPECT_LT(mean, 1.1 * target);
  }

  // A new connection to a server that states no limit.
  server.CloseClient();
  ASSERT_TRUE(host.events().WaitFor(
      [](const json& e) { return e.value("event", "") == "state_change" && !e.contains("state"); }, 15s));
  const std::size_t stated = limits_stated();
  ASSERT_NO_FATAL_FAILURE(connect(std::nullopt));
  ASSERT_TRUE(host.events().WaitFor(bridge::testing::IsEvent("max_bandwidth"), 10s, stated));
  EXPECT_EQ(CaptureBitrate(host), kFullBitrate);
  lib::testing::Call(host.app(), "kivo_voice_stop_capture", json::object());
  lib::testing::Call(host.app(), "kivo_disconnect", json::object());
}

}  // namespace
}  // namespace desktop::voice
