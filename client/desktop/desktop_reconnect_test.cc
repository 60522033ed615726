// A call in the real window under Xvfb that loses its connection: when the
// sidecar dies, when murmurd restarts and when murmurd stops answering for
// 40 s, the window says so, connects again by itself, is back in the channel
// it was in ("Lobby", joined from a mumble:// link), and another client
// there hears it again. Prints how long each took.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "client/testing/desktop_fixture.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/pulse_fixture.h"
#include "client/testing/voice_listener.h"

namespace {

using namespace std::chrono_literals;
namespace kt = kivo::testing;
using Clock = std::chrono::steady_clock;

using kt::kConnectLimit;
using kt::kPaintLimit;

constexpr char kLobbyMove[] = "tester(";
constexpr char kInLobby[] = " to Lobby[1:0]";

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string BridgePath() {
  return (std::filesystem::path(KIVO_DESKTOP_PATH).parent_path() / "kivo-bridge").string();
}

// The lines of murmurd's log that move the window's user into Lobby.
std::size_t LobbyJoins(const std::string& log) {
  std::size_t joins = 0;
  for (std::size_t at = log.find(kInLobby); at != std::string::npos; at = log.find(kInLobby, at + 1)) {
    const std::size_t line = log.rfind('\n', at);
    if (log.substr(line == std::string::npos ? 0 : line, at - (line == std::string::npos ? 0 : line))
            .find(kLobbyMove) != std::string::npos)
      ++joins;
  }
  return joins;
}

class DesktopReconnectTest : public ::testing::Test {
 protected:
  // Another client in Lobby that counts the voice packets it hears.
  std::unique_ptr<kt::VoiceListener> ListenInLobby() {
    auto listener = std::make_unique<kt::VoiceListener>(BridgePath(), murmur_.port(), murmur_.ca_file(), "counter",
                                                        kt::VoiceListener::Keep::kCount, kConnectLimit);
    listener->bridge().SendJson({{"cmd", "join_channel"}, {"id", 2}, {"channel_id", 1}});
    return listener;
  }

  bool HeardAgain(const kt::VoiceListener& listener, std::chrono::milliseconds limit) {
    const std::size_t before = listener.Count();
    return kt::Eventually([&] { return listener.Count() >= before + 20; }, limit, 20ms);
  }

  std::string PageText() {
    window_->Click(30, 30);
    return window_->PageText();
  }

  kt::CertAuthority ca_;
  kt::MurmurServer murmur_{
      ca_, {.cert = {}, .server_password = "", .autoban = false, .channels = {{.id = 1, .name = "Lobby"}}}};
  kt::PulseServer pulse_;
  kt::XDisplay display_;
  kt::TempDir home_{"kivo-reconnect-test"};
  std::unique_ptr<kt::DesktopProcess> desktop_;
  std::unique_ptr<kt::WindowDriver> window_;
};

TEST_F(DesktopReconnectTest, ALostCallComesBackByItselfInItsChannelAndIsHeardAgain) {
  murmur_.Start(60s);  // its first start benchmarks PBKDF2, slow on a loaded machine
  std::map<std::string, std::string> env = pulse_.ClientEnv();
  env["SSL_CERT_FILE"] = murmur_.ca_file();
  desktop_ = std::make_unique<kt::DesktopProcess>(display_, KIVO_DESKTOP_PATH, home_.path(), env,
                                                  std::vector<std::string>{
                                                      "mumble://tester@127.0.0.1:" + std::to_string(murmur_.port()) +
                                                      "/Lobby"});
  // the window settles with the link's dialog open, filled in
  auto shown = kt::ShowWindow(display_, *desktop_, home_.path(), "link-dialog");
  window_ = std::make_unique<kt::WindowDriver>(shown.window);
  // its Connect button on the 800 x 600 window
  window_->Click(317, 414);
  ASSERT_TRUE(kt::Eventually([&] { return LobbyJoins(murmur_.Log()) == 1; }, kConnectLimit, 50ms))
      << murmur_.Log() << desktop_->Log();
  auto counter = ListenInLobby();
  ASSERT_TRUE(HeardAgain(*counter, kConnectLimit)) << "the window is not heard in Lobby: " << murmur_.Log();

  // the sidecar dies mid-call: the window starts another and is back
  pid_t bridge = -1;
  for (const auto& [pid, name] : kt::Descendants(desktop_->pid()))
    if (name == "kivo-bridge") bridge = pid;
  ASSERT_GT(bridge, 0);
  const auto killed = Clock::now();
  ASSERT_EQ(kill(bridge, SIGKILL), 0);
  ASSERT_TRUE(kt::Eventually([&] { return LobbyJoins(murmur_.Log()) == 2; }, kConnectLimit, 20ms))
      << murmur_.Log() << desktop_->Log();
  const long long sidecar_back_in_lobby = MsSince(killed);
  ASSERT_TRUE(HeardAgain(*counter, kConnectLimit)) << murmur_.Log();
  std::printf("sidecar killed: back in Lobby %lld ms, heard again %lld ms\n", sidecar_back_in_lobby, MsSince(killed));

  // murmurd restarts: the loss is told, the window tries until it is back
  counter.reset();
  murmur_.Stop();
  std::string text;
  EXPECT_TRUE(kt::Eventually(
      [&] {
        text = PageText();
        return text.find("Connection lost") != std::string::npos && text.find("Reconnecting to") != std::string::npos;
      },
      kConnectLimit, 200ms))
      << text;
  if (const char* dir = std::getenv("KIVO_RECONNECT_SHOTS")) {
    if (auto shot = window_->Shot("reconnecting"))
      std::filesystem::copy_file(*shot, std::string(dir) + "/reconnecting.png",
                                 std::filesystem::copy_options::overwrite_existing);
  }
  const std::size_t authenticated = kt::Occurrences(murmur_.Log(), "Authenticated");
  murmur_.Start(60s);
  const auto listening = Clock::now();
  long long connected = -1;
  ASSERT_TRUE(kt::Eventually(
      [&] {
        const std::string log = murmur_.Log();
        if (connected < 0 && kt::Occurrences(log, "Authenticated") > authenticated) connected = MsSince(listening);
        return LobbyJoins(log) == 3;
      },
      60s, 20ms))
      << murmur_.Log() << desktop_->Log();
  const long long restart_back_in_lobby = MsSince(listening);
  counter = ListenInLobby();
  ASSERT_TRUE(HeardAgain(*counter, kConnectLimit)) << murmur_.Log();
  std::printf("murmurd restarted: after it listened again, Connected %lld ms, back in Lobby %lld ms, heard again %lld ms\n",
              connected, restart_back_in_lobby, MsSince(listening));
  EXPECT_TRUE(kt::Eventually(
      [&] {
        text = PageText();
        return text.find("Reconnecting to") == std::string::npos;
      },
      kConnectLimit, 200ms))
      << text;

  // murmurd stops answering (SIGSTOP): the silence is told as a loss once
  // the sidecar's 30 s limit has passed, and the window is back soon after
  // murmurd goes on, which it does as soon as the loss is told (the try
  // then under way meets a server that answers again)
  counter.reset();
  ASSERT_EQ(kill(murmur_.pid(), SIGSTOP), 0);
  const auto stopped = Clock::now();
  EXPECT_TRUE(kt::Eventually(
      [&] {
        text = PageText();
        return text.find("Connection lost") != std::string::npos;
      },
      60s, 200ms))
      << text;
  const long long told = MsSince(stopped);
  ASSERT_EQ(kill(murmur_.pid(), SIGCONT), 0);
  const auto continued = Clock::now();
  ASSERT_TRUE(kt::Eventually([&] { return LobbyJoins(murmur_.Log()) == 4; }, 60s, 20ms))
      << murmur_.Log() << desktop_->Log();
  std::printf("murmurd stopped: the loss told after %lld ms, back in Lobby %lld ms after SIGCONT\n", told,
              MsSince(continued));
}

}  // namespace
