// The whole client end to end: murmurd, two desktop programs under Xvfb,
// each with a PulseAudio daemon of its own, driven only with the keyboard as
// a person would: add the server, connect with a user name, see the other
// user arrive, talk from one and hear it on the other's speaker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "client/testing/desktop_fixture.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/pulse_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace kt = kivo::testing;

using kt::Eventually;
using kt::ImageDifference;

using kt::kPaintLimit;

double Rms(const std::vector<std::int16_t>& s) {
  double sum = 0;
  for (std::int16_t v : s) sum += double(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

// One person at one desktop: their own display, audio devices and profile.
struct Seat {
  explicit Seat(const std::string& home) : home(home) {}

  // Starts the program on this seat's own display: with no window manager
  // there, its one window always has the keyboard.
  void Start(const kt::MurmurServer& murmur) {
    Launch(murmur);
    Show();
  }
  // Start in two steps, so that two seats' programs start side by side.
  void Launch(const kt::MurmurServer& murmur) {
    std::map<std::string, std::string> env = pulse.ClientEnv();
    env["SSL_CERT_FILE"] = murmur.ca_file();
    desktop = std::make_unique<kt::DesktopProcess>(display, KIVO_DESKTOP_PATH, home, env);
  }
  void Show() {
    auto shown = kt::ShowWindow(display, *desktop, home, "painted");
    window = std::make_unique<kt::WindowDriver>(shown.window);
    fresh = shown.fresh;
  }

  // From the fresh start view: add the server, then connect to it as `user`.
  void AddAndConnect(int port, const std::string& user) {
    std::string added = kt::AddServerByKeyboard(*window, fresh, "Local", "127.0.0.1", port, kPaintLimit);
    kt::ConnectByKeyboard(*window, added, user, kPaintLimit);
  }

  kt::XDisplay display;
  std::string home;
  kt::PulseServer pulse;
  std::unique_ptr<kt::DesktopProcess> desktop;
  std::unique_ptr<kt::WindowDriver> window;
  std::string fresh;
};

TEST(DesktopEndToEnd, TwoUsersSeeEachOtherAndOneHearsTheOther) {
  kt::CertAuthority ca;
  kt::MurmurServer murmur(ca);
  murmur.Start();
  kt::TempDir dir("kivo-e2e");
  Seat alice(dir.File("alice"));
  Seat bob(dir.File("bob"));

  // bob's speaker is recorded before his program opens it (see
  // PulseRecorder); his program starts beside alice's and waits, unconnected
  alice.Launch(murmur);
  kt::PulseRecorder heard(bob.pulse);
  bob.Launch(murmur);
  alice.Show();
  alice.AddAndConnect(murmur.port(), "alice");
  ASSERT_TRUE(Eventually([&] { return murmur.Log().find("alice") != std::string::npos &&
                                      murmur.Log().find("Authenticated") != std::string::npos; }, 20s, 200ms))
      << murmur.Log() << alice.desktop->Log();
  // the connected view with both lists drawn: her own row under "Users"
  auto alone = alice.window->SettledShot("alice-alone", kPaintLimit, [&](const std::string& shot) {
    return ImageDifference(alice.fresh, shot, "800x400+0+100") > 0.01 && kt::ImageColours(shot, "500x30+0+320") > 2;
  });
  ASSERT_TRUE(alone.has_value()) << alice.desktop->Log();

  bob.Show();
  bob.AddAndConnect(murmur.port(), "bob");
  ASSERT_TRUE(Eventually([&] { return murmur.Log().find("bob") != std::string::npos; }, 20s, 200ms)) << murmur.Log();
  // bob's arrival shows in alice's user list: a second row under hers (the
  // view above it is the same)
  auto together = alice.window->SettledShot("alice-with-bob", kPaintLimit, [&](const std::string& shot) {
    return ImageDifference(*alone, shot, "800x40+0+355") > 0.001;
  });
  ASSERT_TRUE(together.has_value()) << "bob never showed in alice's user list";
  bob.window->Shot("bob-with-alice");
  EXPECT_LT(ImageDifference(*alone, *together, "800x350+0+0"), 0.0005);

  // alice's microphone hears a tone once it and bob's speaker are open;
  // bob's speaker plays it
  ASSERT_TRUE(Eventually([&] { return alice.pulse.CountStreams("source-outputs", alice.desktop->pid()) > 0 &&
                                      bob.pulse.CountStreams("sink-inputs", bob.desktop->pid()) > 0; }, 30s, 200ms))
      << alice.desktop->Log() << bob.desktop->Log();
  std::string tone = dir.File("tone.wav");
  kt::MakeTone(tone, 440, 4.0, 0.5);
  const std::size_t start = heard.Recorded();
  kt::PulsePlayer talk(alice.pulse, tone);
  talk.Wait(10s);
  // what bob's speaker plays up to a second past the tone's end
  ASSERT_TRUE(heard.WaitForSamples(start + 5 * 48000, 30s));
  std::vector<std::int16_t> samples = heard.Stop();
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(start));
  kt::WriteWav(dir.File("bob-heard.wav"), samples);
  EXPECT_GT(Rms(samples), 300.0) << "bob's speaker stayed silent; " << bob.desktop->Log() << alice.desktop->Log();
  // mostly the tone, even when a loaded machine makes the jitter buffer
  // conceal some frames (measured on an idle machine and under a parallel test run: see the report)
  double share = kt::ToneShare(samples, 440);
  std::printf("bob's speaker: RMS %.0f, 440 Hz share %.2f\n", Rms(samples), share);
  EXPECT_GT(share, 0.15);
  EXPECT_TRUE(alice.desktop->running());
  EXPECT_TRUE(bob.desktop->running());
}

}  // namespace
