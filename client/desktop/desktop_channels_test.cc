// The program's window under Xvfb against murmurd with a channel "Lobby",
// where a second client (kivo-bridge) talks: the user joins Lobby from the
// keyboard, hears the talker, sees the talker's item marked, and sees the
// mark clear once the talker stops.
#include <gtest/gtest.h>
#include <opus.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "client/common/base64/base64.h"
#include "client/testing/bridge_process.h"
#include "client/testing/desktop_fixture.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/pulse_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace kt = kivo::testing;
using Clock = std::chrono::steady_clock;

using kt::kPaintLimit;
constexpr int kFrameSamples = 480;  // 10 ms at 48 kHz

double Rms(const std::vector<std::int16_t>& s) {
  double sum = 0;
  for (std::int16_t v : s) sum += double(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

// One second of a 440 Hz tone as 100 Opus frames in base64.
std::vector<std::string> ToneFrames() {
  int err = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  if (encoder == nullptr) throw std::runtime_error("opus_encoder_create failed");
  std::vector<std::string> frames;
  std::vector<opus_int16> pcm(kFrameSamples);
  std::uint8_t packet[4000];
  for (int f = 0; f < 100; ++f) {
    for (int i = 0; i < kFrameSamples; ++i) {
      pcm[i] = static_cast<opus_int16>(0.3 * 32767 * std::sin(2 * M_PI * 440 * double(f * kFrameSamples + i) / 48000));
    }
    const int n = opus_encode(encoder, pcm.data(), kFrameSamples, packet, sizeof packet);
    if (n > 0)
      frames.push_back(kivo::base64::Encode(std::span<const std::uint8_t>(packet, static_cast<std::size_t>(n))));
  }
  opus_encoder_destroy(encoder);
  return frames;
}

// A second user who joins Lobby and talks (100 frames/s) while Talk() runs.
class Talker {
 public:
  explicit Talker(const kt::MurmurServer& murmur) : bridge_(KIVO_BRIDGE_PATH, {{"SSL_CERT_FILE", murmur.ca_file()}}) {
    bridge_.Request({{"cmd", "connect"},
                     {"id", 1},
                     {"host", "127.0.0.1"},
                     {"port", murmur.port()},
                     {"username", "talker"},
                     {"password", ""}});
    if (!bridge_.WaitForState(3, 15s)) throw std::runtime_error("the talker did not connect");
    auto joined = bridge_.Request({{"cmd", "join_channel"}, {"id", 2}, {"channel_id", 1}});
    if (!joined || !joined->json.value("ok", false)) throw std::runtime_error("the talker did not join Lobby");
  }
  // Whether the user `name` is in channel `channel` by a users update that
  // arrived since the last call.
  bool SeesIn(const std::string& name, int channel) {
    return bridge_
        .WaitFor(
            [&](const kt::OutputLine& l) {
              if (!l.IsEvent("users_update")) return false;
              const kt::Json users = kt::Json::parse(l.json.value("data", "[]"), nullptr, false);
              if (!users.is_array()) return false;
              for (const auto& u : users) {
                if (u.value("Name", "") == name && u.value("ChannelID", -1) == channel) return true;
              }
              return false;
            },
            30s)
        .has_value();
  }
  void Talk(std::chrono::milliseconds length) {
    const auto frames = ToneFrames();
    auto due = Clock::now();
    const auto end = due + length;
    for (std::size_t n = 0; due < end; ++n) {
      std::this_thread::sleep_until(due += 10ms);
      bridge_.SendJson({{"cmd", "send_voice"}, {"opus_b64", frames[n % frames.size()]}});
    }
  }

 private:
  kt::BridgeProcess bridge_;
};

TEST(DesktopChannels, JoinLobbyHearTheTalkerAndSeeTheMarkComeAndGo) {
  kt::CertAuthority ca;
  kt::MurmurServer murmur(ca, {.cert = {}, .server_password = "", .channels = {{.id = 1, .name = "Lobby"}}});
  murmur.Start();
  kt::PulseServer pulse;
  kt::XDisplay display;
  kt::TempDir home("kivo-channels");
  kt::PulseRecorder heard(pulse);
  std::map<std::string, std::string> env = pulse.ClientEnv();
  env["SSL_CERT_FILE"] = murmur.ca_file();
  kt::DesktopProcess desktop(display, KIVO_DESKTOP_PATH, home.path(), env);
  auto [window, fresh] = kt::ShowWindow(display, desktop, home.path());

  Talker talker(murmur);
  std::string added = kt::AddServerByKeyboard(window, fresh, "Local", "127.0.0.1", murmur.port(), kPaintLimit);
  kt::ConnectByKeyboard(window, added, "tester", kPaintLimit);
  ASSERT_TRUE(kt::Eventually([&] { return pulse.CountStreams("sink-inputs", desktop.pid()) > 0; }, 30s))
      << murmur.Log() << desktop.Log();
  auto connected = window.SettledShot("connected", kPaintLimit);
  ASSERT_TRUE(connected.has_value());

  // from the top: the four view buttons, the Lists / Tree pair, Disconnect, Root, Lobby
  window.FocusTop();
  window.Keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"});
  ASSERT_TRUE(talker.SeesIn("tester", 1)) << murmur.Log() << desktop.Log();
  auto joined = window.SettledShot(
      "joined", kPaintLimit, [&](const std::string& shot) { return kt::ImageDifference(*connected, shot) > 0.001; });
  ASSERT_TRUE(joined.has_value()) << "the mark never moved to Lobby";

  const std::size_t start = heard.Recorded();
  std::optional<std::string> marked;
  std::thread talking([&] { talker.Talk(4s); });
  marked = window.ShotWhen("talking", 20s,
                           [&](const std::string& shot) { return kt::ImageDifference(*joined, shot) > 0.0005; });
  talking.join();
  ASSERT_TRUE(marked.has_value()) << "the talker was never marked";
  ASSERT_TRUE(heard.WaitForSamples(start + 4 * 48000, 30s));
  std::vector<std::int16_t> samples = heard.Stop();
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(start));
  EXPECT_GT(Rms(samples), 300.0) << "the talker was not heard; " << desktop.Log();
  // once the talker is silent the view is the joined one again
  auto cleared = window.SettledShot(
      "cleared", kPaintLimit, [&](const std::string& shot) { return kt::ImageDifference(*joined, shot) < 0.0002; });
  EXPECT_TRUE(cleared.has_value()) << "the talking mark stayed";
  EXPECT_TRUE(desktop.running());
}

}  // namespace
