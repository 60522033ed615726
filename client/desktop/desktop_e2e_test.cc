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

template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

// The share of pixels in region `crop` whose grey difference is above 10 %.
double Difference(const std::string& a, const std::string& b, const std::string& crop) {
  auto mean = kt::Capture({"convert", a, b, "-crop", crop, "+repage", "-compose", "difference", "-composite",
                           "-colorspace", "gray", "-threshold", "10%", "-format", "%[fx:mean]", "info:"});
  return mean ? std::atof(mean->c_str()) : 1.0;
}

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
    std::map<std::string, std::string> env = pulse.ClientEnv();
    env["SSL_CERT_FILE"] = murmur.ca_file();
    desktop = std::make_unique<kt::DesktopProcess>(display, KIVO_DESKTOP_PATH, home, env);
    auto id = desktop->WaitForWindow("KIVO", 30s);
    if (!id) throw std::runtime_error("no window: " + desktop->Log());
    window = *id;
    WaitPainted();
  }

  // Until two shots half a second apart agree and show more than a blank.
  void WaitPainted() {
    std::string previous;
    for (int i = 0; i < 40; ++i) {
      std::string file = Shot("painting");
      std::string sum = kt::Capture({"md5sum", file}).value_or("").substr(0, 32);
      long colours = std::atol(kt::Capture({"identify", "-format", "%k", file}).value_or("0").c_str());
      if (!sum.empty() && sum == previous && colours > 16) return;
      previous = sum;
      std::this_thread::sleep_for(500ms);
    }
  }

  // Keys and text go to the seat's one window.
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "60"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    display.Run(argv);
  }
  void Type(const std::string& text) { display.Run({"xdotool", "type", "--delay", "40", text}); }
  // A click in the page's top corner, so keyboard focus starts from the top.
  void Focus() { display.Run({"xdotool", "mousemove", "--window", window, "5", "5", "click", "1"}); }

  // From the fresh start view: add the server, then connect to it as `user`.
  void AddAndConnect(int port, const std::string& user) {
    Focus();
    Keys({"Tab", "Tab", "Tab", "Tab", "Tab"});  // past the four view buttons
    Type("Local");
    Keys({"Tab"});
    Type("127.0.0.1");
    Keys({"Tab", "ctrl+a"});
    Type(std::to_string(port));
    Keys({"Return"});  // "Add server"
    std::this_thread::sleep_for(500ms);
    Keys({"Tab", "Tab", "Return"});  // "Connect to Local" opens the dialog
    std::this_thread::sleep_for(500ms);
    Type(user);
    Keys({"Return"});
  }

  std::string Shot(const std::string& name) {
    std::string file = home + "/" + name + ".png";
    display.Run({"import", "-window", window, file});
    return file;
  }

  kt::XDisplay display;
  std::string home;
  kt::PulseServer pulse;
  std::unique_ptr<kt::DesktopProcess> desktop;
  std::string window;
};

TEST(DesktopEndToEnd, TwoUsersSeeEachOtherAndOneHearsTheOther) {
  kt::CertAuthority ca;
  kt::MurmurServer murmur(ca);
  murmur.Start();
  kt::TempDir dir("kivo-e2e");
  Seat alice(dir.File("alice"));
  Seat bob(dir.File("bob"));

  alice.Start(murmur);
  alice.AddAndConnect(murmur.port(), "alice");
  ASSERT_TRUE(Eventually([&] { return murmur.Log().find("alice") != std::string::npos &&
                                      murmur.Log().find("Authenticated") != std::string::npos; }, 20s))
      << murmur.Log() << alice.desktop->Log();
  std::this_thread::sleep_for(2s);  // the lists and the audio start
  std::string alone = alice.Shot("alice-alone");

  bob.Start(murmur);
  bob.AddAndConnect(murmur.port(), "bob");
  ASSERT_TRUE(Eventually([&] { return murmur.Log().find("bob") != std::string::npos; }, 20s)) << murmur.Log();
  std::this_thread::sleep_for(2s);
  std::string together = alice.Shot("alice-with-bob");
  bob.Shot("bob-with-alice");
  // bob's arrival shows in alice's user list: a second row under hers (the
  // view is the same otherwise)
  EXPECT_GT(Difference(alone, together, "800x60+0+420"), 0.001);
  EXPECT_LT(Difference(alone, together, "800x400+0+0"), 0.0005);

  // alice's microphone hears a tone; bob's speaker plays it
  std::string tone = dir.File("tone.wav");
  kt::MakeTone(tone, 440, 4.0, 0.5);
  kt::PulseRecorder heard(bob.pulse);
  std::this_thread::sleep_for(500ms);
  kt::PulsePlayer talk(alice.pulse, tone);
  talk.Wait(10s);
  std::this_thread::sleep_for(1s);
  std::vector<std::int16_t> samples = heard.Stop();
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
