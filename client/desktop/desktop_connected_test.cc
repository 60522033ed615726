// The desktop program connected to murmurd, under Xvfb with a PulseAudio
// daemon of its own: the microphone and speaker close when the sidecar dies
// and the next Connect works, a speaker that cannot start leaves no
// microphone open, nothing in the window reloads the page, and the
// push-to-talk key sends only while held, with the window focused or not.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "client/testing/bridge_process.h"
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

class DesktopConnectedTest : public ::testing::Test {
 protected:
  // One X server for the suite, made by the first case (a start that fails
  // fails that case) and stopped after the last; murmurd and the audio
  // daemon stay per case (a case counts the server's logins from its first,
  // another takes the audio devices away).
  static kt::XDisplay& SharedDisplay() {
    if (!shared_display_) shared_display_ = std::make_unique<kt::XDisplay>();
    return *shared_display_;
  }
  static void TearDownTestSuite() { shared_display_.reset(); }

  void SetUp() override {
    murmur_.Start();
    std::map<std::string, std::string> env = pulse_.ClientEnv();
    env["SSL_CERT_FILE"] = murmur_.ca_file();
    desktop_ = std::make_unique<kt::DesktopProcess>(display_, KIVO_DESKTOP_PATH, home_.path(), env);
    auto shown = kt::ShowWindow(display_, *desktop_, home_.path());
    window_ = std::make_unique<kt::WindowDriver>(shown.window);
    fresh_ = shown.fresh;
  }

  int Streams(const std::string& kind) const { return pulse_.CountStreams(kind, desktop_->pid()); }
  bool AudioOpen() const { return Streams("source-outputs") > 0 && Streams("sink-inputs") > 0; }
  bool AudioClosed() const { return Streams("source-outputs") == 0 && Streams("sink-inputs") == 0; }

  // From the fresh page, by keyboard: adds the server and connects to it
  // as "tester"; returns once murmurd has the user and audio runs.
  void AddServerAndConnect() {
    std::string added = kt::AddServerByKeyboard(*window_, fresh_, "Local", "127.0.0.1", murmur_.port(), kPaintLimit);
    kt::ConnectByKeyboard(*window_, added, "tester", kPaintLimit);
    WaitConnected(1);
  }

  // Until murmurd has authenticated the user `times` times in all and the
  // program's microphone and speaker streams are open.
  void WaitConnected(std::size_t times) {
    ASSERT_TRUE(kt::Eventually([&] { return kt::Occurrences(murmur_.Log(), "Authenticated") >= times; }, kConnectLimit))
        << murmur_.Log() << desktop_->Log();
    ASSERT_TRUE(kt::Eventually([&] { return AudioOpen(); }, kConnectLimit))
        << pulse_.Pactl({"list", "source-outputs"}) << pulse_.Pactl({"list", "sink-inputs"}) << desktop_->Log();
  }

  pid_t Sidecar() const {
    for (const auto& [pid, name] : kt::Descendants(desktop_->pid())) {
      if (name == "kivo-bridge") return pid;
    }
    return -1;
  }

  kt::CertAuthority ca_;
  kt::MurmurServer murmur_{ca_};
  kt::PulseServer pulse_;
  static inline std::unique_ptr<kt::XDisplay> shared_display_;
  kt::XDisplay& display_ = SharedDisplay();
  kt::TempDir home_{"kivo-connected-test"};
  std::unique_ptr<kt::DesktopProcess> desktop_;
  std::unique_ptr<kt::WindowDriver> window_;
  std::string fresh_;
};

TEST_F(DesktopConnectedTest, SidecarKilledWhileConnectedClosesMicrophoneAndSpeakerAndTheNextConnectWorks) {
  AddServerAndConnect();
  pid_t sidecar = Sidecar();
  ASSERT_GT(sidecar, 0);
  ASSERT_EQ(kill(sidecar, SIGKILL), 0);
  // On a quiet machine they close within a few hundred milliseconds (the
  // time is printed); the bound leaves room for a loaded one and for the
  // sanitizer build. Before, they stayed open for good.
  auto killed = Clock::now();
  bool closed = kt::Eventually([&] { return AudioClosed(); }, 5s, 20ms);
  std::printf("streams closed %.0f ms after the sidecar was killed\n",
              std::chrono::duration<double, std::milli>(Clock::now() - killed).count());
  EXPECT_TRUE(closed) << "the microphone or speaker stayed open: " << pulse_.Pactl({"list", "source-outputs"})
                      << pulse_.Pactl({"list", "sink-inputs"});

  // The page is back at its list; "Connect to Local" connects at once with
  // the remembered name. Tab order: four view buttons, name, host, port,
  // "Add server", "Connect to Local".
  window_->FocusTop();
  window_->Keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"});
  WaitConnected(2);
  EXPECT_TRUE(desktop_->running()) << desktop_->Log();
}

// A start whose speaker fails leaves the page without audio: no later stop
// would reach the microphone, so the failed start closes it itself.
TEST_F(DesktopConnectedTest, ASpeakerThatCannotStartLeavesNoMicrophoneOpen) {
  // No sink at all and a source of its own: the microphone starts, the
  // speaker finds no output device.
  pulse_.Pactl({"load-module", "module-null-source", "source_name=solo"});
  ASSERT_TRUE(pulse_.UnloadDevice("spk"));
  ASSERT_TRUE(pulse_.UnloadDevice("micsrc"));
  pulse_.Pactl({"set-default-source", "solo"});
  ASSERT_EQ(pulse_.Pactl({"list", "short", "sinks"}), "");

  std::string added = kt::AddServerByKeyboard(*window_, fresh_, "Local", "127.0.0.1", murmur_.port(), kPaintLimit);
  kt::ConnectByKeyboard(*window_, added, "tester", kPaintLimit);
  ASSERT_TRUE(kt::Eventually([&] { return kt::Occurrences(murmur_.Log(), "Authenticated") >= 1; }, kConnectLimit))
      << murmur_.Log() << desktop_->Log();
  // the speaker's failure comes only after the microphone has started
  const std::string failure = "Could not start voice audio: no output (speaker) device available";
  std::string text;
  bool shown = kt::Eventually(
      [&] {
        window_->FocusTop();  // out of any text field, for the page's whole text
        text = window_->PageText();
        return text.find(failure) != std::string::npos;
      },
      kConnectLimit, 500ms);
  ASSERT_TRUE(shown) << "the page's text: " << text << "\n" << desktop_->Log();

  // On a quiet machine it closes within a few milliseconds of the text (the
  // time is printed); before, it stayed open for good.
  auto seen = Clock::now();
  bool closed = kt::Eventually([&] { return Streams("source-outputs") == 0; }, 10s, 20ms);
  if (closed) {
    std::printf("microphone closed %.0f ms after the failure showed\n",
                std::chrono::duration<double, std::milli>(Clock::now() - seen).count());
  }
  EXPECT_TRUE(closed) << "the microphone stayed open: " << pulse_.Pactl({"list", "source-outputs"});
  EXPECT_NE(window_->PageText().find(failure), std::string::npos) << "the failure text was replaced";
  EXPECT_TRUE(desktop_->running()) << desktop_->Log();
}

TEST_F(DesktopConnectedTest, NeitherTheContextMenuNorAKeyReloadsThePage) {
  // In a text field the menu keeps its editing items: it opens.
  window_->Click(200, 273, 3);  // the add-server form's Name field
  ASSERT_TRUE(kt::Eventually([&] { return window_->PopupShown(); }, 20s)) << "no menu in a text field";
  window_->Keys({"Escape"});
  ASSERT_TRUE(kt::Eventually([&] { return !window_->PopupShown(); }, 20s));

  AddServerAndConnect();
  auto connected = window_->SettledShot("connected", kPaintLimit);
  ASSERT_TRUE(connected.has_value());
  // the Voice view, which a reloaded page would no longer show
  window_->FocusTop();
  window_->Keys({"Tab", "Tab", "Return"});
  auto voice = window_->SettledShot("voice", kPaintLimit, [&](const std::string& shot) {
    return kt::ImageDifference(*connected, shot, "800x500+0+100") > 0.005;
  });
  ASSERT_TRUE(voice.has_value()) << "the Voice view did not show";

  // On the page itself no menu opens; "r", "b" and "f" would pick Reload,
  // Back or Forward in WebKit's own menu.
  for (const char* key : {"r", "b", "f"}) {
    window_->Click(600, 400, 3);
    window_->Keys({key, "Escape"});
  }
  EXPECT_FALSE(window_->PopupShown());
  window_->Keys({"F5", "ctrl+r", "ctrl+shift+r", "shift+F5", "ctrl+F5", "XF86Reload", "alt+Left", "alt+Right",
                 "XF86Back", "XF86Forward", "BackSpace"});
  window_->Click(600, 400, 8);
  window_->Click(600, 400, 9);
  // Back to the Servers view after all of them: still the connected one
  window_->FocusTop();
  window_->Keys({"Tab", "Return"});
  auto after = window_->SettledShot("after", kPaintLimit, [&](const std::string& shot) {
    return kt::ImageDifference(*voice, shot, "800x500+0+100") > 0.005;
  });
  ASSERT_TRUE(after.has_value()) << "the window stopped answering";
  EXPECT_LT(kt::ImageDifference(*connected, *after, "800x500+0+100"), 0.001) << "the page was reloaded";
  EXPECT_TRUE(AudioOpen());
  EXPECT_EQ(kt::Occurrences(murmur_.Log(), "Authenticated"), 1u);
}

// Push to talk chosen in the Voice view with the key F8, by keyboard: the key
// sends while held in the focused window, and while held with another X
// window focused; nothing is sent otherwise.
TEST_F(DesktopConnectedTest, PushToTalkKeySendsOnlyWhileHeldWithTheWindowFocusedOrNot) {
  const std::string tone = home_.File("tone.wav");
  kt::MakeTone(tone, 440.0, 60.0, 0.3);
  kt::PulsePlayer player(pulse_, tone);
  AddServerAndConnect();
  // another client on murmurd, counting the voice packets it hears
  kt::VoiceListener counter((std::filesystem::path(KIVO_DESKTOP_PATH).parent_path() / "kivo-bridge").string(),
                            murmur_.port(), murmur_.ca_file(), "counter", kt::VoiceListener::Keep::kCount,
                            kConnectLimit);
  ASSERT_TRUE(kt::Eventually([&] { return counter.Count() > 50; }, kConnectLimit)) << "continuous sends the tone";

  // Voice view; past Push, Accessibility, Mute and Deafen to the mode's
  // list ("p": Push to talk), then past the button to "Choose key", and F8.
  window_->FocusTop();
  window_->Keys({"Tab", "Tab", "Return", "Tab", "Tab", "Tab", "Tab", "Tab", "p"});
  window_->Keys({"Tab", "Tab", "Return"});
  window_->Keys({"F8"});
  ASSERT_TRUE(counter.WaitQuiet(1s, kConnectLimit)) << "push to talk sends while nothing is held";

  const auto held_sends = [&](const char* where) {
    SCOPED_TRACE(where);
    const std::size_t before = counter.Count();
    ASSERT_TRUE(display_.Run({"xdotool", "keydown", "F8"}));
    EXPECT_TRUE(kt::Eventually([&] { return counter.Count() > before + 30; }, kConnectLimit)) << "nothing sent";
    ASSERT_TRUE(display_.Run({"xdotool", "keyup", "F8"}));
    EXPECT_TRUE(counter.WaitQuiet(1s, kConnectLimit)) << "still sending once let go";
    const std::size_t after = counter.Count();
    ASSERT_TRUE(display_.Run({"xdotool", "key", "F9"}));  // another key sends nothing
    EXPECT_TRUE(counter.WaitQuiet(1s, kConnectLimit));
    EXPECT_EQ(counter.Count(), after);
  };
  held_sends("the window focused");

  // Another X window takes the focus; the key still reaches it.
  const std::optional<std::string> other_pid =
      display_.Run({"sh", "-c", "xmessage -geometry 300x100+1000+100 'another window' >/dev/null 2>&1 & echo $!"});
  ASSERT_TRUE(other_pid && !other_pid->empty());
  struct Stop {
    pid_t pid;
    ~Stop() { kill(pid, SIGTERM); }  // started by a shell that has ended: init reaps it
  } stop_other{static_cast<pid_t>(std::stol(*other_pid))};
  std::optional<std::string> other_id;
  ASSERT_TRUE(kt::Eventually(
      [&] {
        other_id = display_.Run({"xdotool", "search", "--name", "xmessage"});
        return other_id && !other_id->empty();
      },
      kConnectLimit));
  const std::string id = other_id->substr(0, other_id->find('\n'));
  ASSERT_TRUE(display_.Run({"xdotool", "windowfocus", "--sync", id}));
  held_sends("another window focused");
  EXPECT_TRUE(desktop_->running()) << desktop_->Log();
}

}  // namespace
