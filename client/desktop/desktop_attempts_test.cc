// The window's questions tied to the connect attempt that raised them, under
// Xvfb and driven by keyboard as a person would: the certificate of a slow
// server that a second connect cancelled never reaches the second server's
// window, and a mumble:// link that arrives while a password is being typed
// leaves the dialog and the typing where they are.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "client/testing/desktop_fixture.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/scripted_server.h"

namespace {

using namespace std::chrono_literals;
namespace kt = kivo::testing;

using kt::kConnectLimit;
using kt::kPaintLimit;

// The status line across the window, below the header (also when the
// page has scrolled a little to show the focused button), and its part
// right of where the longest state label ends.
const std::string kStatusLine = "800x50+0+50";
const std::string kStatusTail = "500x50+300+50";

// The mean grey level (0 to 1) of the window's top strip: the modal dialog's
// backdrop darkens the whole page behind it.
double TopBrightness(const std::string& png) {
  auto mean =
      kt::Capture({"convert", png, "-crop", "600x40+0+0", "-colorspace", "gray", "-format", "%[fx:mean]", "info:"});
  return mean ? std::atof(mean->c_str()) : -1;
}

bool DialogShown(const std::string& png) {
  const double level = TopBrightness(png);
  return level >= 0 && level < 0.75;
}

bool NoDialog(const std::string& png) { return TopBrightness(png) > 0.85; }

// A D-Bus session bus of its own (dbus-daemon forks and says where it
// listens), stopped by its process id.
class SessionBus {
 public:
  SessionBus() {
    auto said = kt::Capture({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"});
    std::istringstream lines(said.value_or(""));
    std::getline(lines, address_);
    lines >> pid_;
    if (address_.empty() || pid_ <= 0) throw std::runtime_error("dbus-daemon did not start");
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // not a child of ours (it forked away): stopped, not reaped
  ~SessionBus() { kill(pid_, SIGTERM); }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

// The window of a fresh program, painted.
struct Window {
  Window(const std::string& name, const std::map<std::string, std::string>& env)
      : home(name), desktop(display, KIVO_DESKTOP_PATH, home.path(), env) {
    auto id = desktop.WaitForWindow("KIVO", kPaintLimit);
    if (!id) throw std::runtime_error("no window: " + desktop.Log());
    // KIVO_SHOTS keeps the photographs
    const char* shots = std::getenv("KIVO_SHOTS");
    driver.emplace(display, *id, shots != nullptr && *shots != '\0' ? shots : home.path());
    auto shot = driver->SettledShot("fresh", kPaintLimit);
    if (!shot) throw std::runtime_error("the page never painted: " + desktop.Log());
    fresh = *shot;
  }
  // Presses the Tab key `tabs` times from the top of the page, then Return.
  void Press(int tabs) const {
    driver->FocusTop();
    driver->Keys(std::vector<std::string>(tabs, "Tab"));
    driver->Keys({"Return"});
  }
  // Waits for the status line to change from what `before` shows.
  std::optional<std::string> StatusChanged(const std::string& name, const std::string& before) const {
    return driver->ShotWhen(name, kPaintLimit, [&](const std::string& shot) {
      return kt::ImageDifference(before, shot, kStatusLine) > 0.002;
    });
  }

  kt::XDisplay display;
  kt::TempDir home;
  kt::DesktopProcess desktop;
  std::optional<kt::WindowDriver> driver;
  std::string fresh;
};

// Tab stops from the top of the servers view: four view buttons, name,
// host, port, "Add server", then per saved server "Connect to", "Edit" and
// "Remove".
constexpr int kFirstConnect = 9;
constexpr int kSecondConnect = 12;
constexpr int kDisconnect = 7;  // the connected view: four view buttons, Lists / Tree, Disconnect

TEST(DesktopAttempts, TheCertificateOfACancelledSlowConnectNeverReachesTheTrustedServersWindow) {
  // the scripted server writes to a client that may have gone
  signal(SIGPIPE, SIG_IGN);
  kt::CertAuthority ca;
  kt::MurmurOptions options;
  options.autoban = false;
  kt::MurmurServer murmur(ca, options);
  murmur.Start(60s);
  // a certificate the window's system does not trust, from a server that
  // answers its TLS handshake only when the test lets it
  kt::CertAuthority stranger("Stranger CA");
  const kt::CertFiles slow_cert = stranger.IssueLocalhost("slow");
  kt::ScriptedServer slow(slow_cert);
  const std::string slow_pin = kt::Sha256Fingerprint(slow_cert.cert);

  Window w("kivo-attempts-cert", {{"SSL_CERT_FILE", ca.ca_file()}});
  const kt::WindowDriver& window = *w.driver;
  // "Good" is connected to once, so its Connect connects at once later
  std::string added = kt::AddServerByKeyboard(window, w.fresh, "Good", "127.0.0.1", murmur.port(), kPaintLimit);
  kt::ConnectByKeyboard(window, added, "tester", kPaintLimit);
  ASSERT_TRUE(kt::Eventually([&] { return kt::Occurrences(murmur.Log(), "Authenticated") == 1; }, kConnectLimit))
      << murmur.Log() << w.desktop.Log();
  auto connected = window.SettledShot("good-connected", kPaintLimit, NoDialog);
  ASSERT_TRUE(connected.has_value());
  w.Press(kDisconnect);
  auto list = window.SettledShot("good-disconnected", kPaintLimit,
                                 [&](const std::string& shot) { return kt::ImageDifference(*connected, shot) > 0.01; });
  ASSERT_TRUE(list.has_value()) << w.desktop.Log();
  // The second entry lands below the window's foot, where the fixture looks
  // for the new entry: it is handed the connected view's foot (no list there)
  // to compare with, and the status line tells that the entry was added.
  kt::AddServerByKeyboard(window, *connected, "Slow", "127.0.0.1", slow.port(), kPaintLimit);
  ASSERT_TRUE(w.StatusChanged("slow-added", *list).has_value()) << w.desktop.Log();

  // Connect to Slow: its user name, and the sidecar dials; the handshake
  // waits. The sidecar gives a handshake 10 s, so Good's Connect follows at
  // once: the focus is back on "Connect to Slow", three stops after it
  // (past Good's "Remove" and "Edit").
  w.Press(kSecondConnect);
  ASSERT_TRUE(window.ShotWhen("slow-dialog", kPaintLimit, DialogShown).has_value()) << w.desktop.Log();
  window.Type("tester");
  window.Keys({"Return"});
  ASSERT_TRUE(slow.ClientWaiting(kConnectLimit)) << w.desktop.Log();
  // (Home scrolls back to the status line, which the focus scrolled away)
  window.Keys({"shift+Tab", "shift+Tab", "shift+Tab", "Return", "Home"});
  // the status line says so at length ("Connecting to Good... (the connect
  // to Slow was cancelled)"), past where a state's label ends
  ASSERT_TRUE(
      window
          .SettledShot("good-connecting", kPaintLimit,
                       [&](const std::string& shot) { return kt::ImageDifference(*list, shot, kStatusTail) > 0.002; })
          .has_value())
      << w.desktop.Log();

  // Slow answers at last, with its untrusted certificate
  ASSERT_TRUE(slow.WaitForClient(kConnectLimit)) << slow.last_tls_error();
  ASSERT_TRUE(kt::Eventually([&] { return kt::Occurrences(murmur.Log(), "Authenticated") == 2; }, kConnectLimit))
      << "the connect to Good did not follow: " << murmur.Log() << w.desktop.Log();
  auto after = window.SettledShot("good-connected-again", kPaintLimit);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(NoDialog(*after)) << "a dialog opened over Good's connection: " << *after;
  EXPECT_FALSE(kt::LocalStorageHolds(w.home.path(), slow_pin));
  EXPECT_TRUE(w.desktop.running()) << w.desktop.Log();
}

TEST(DesktopAttempts, ALinkThatArrivesWhileAPasswordIsTypedLeavesTheDialogAndTheTypingAlone) {
  kt::CertAuthority ca;
  kt::MurmurOptions options;
  options.autoban = false;
  options.server_password = "pw-secret";
  kt::MurmurServer murmur(ca, options);
  murmur.Start(60s);
  SessionBus bus;
  Window w("kivo-attempts-link", {{"SSL_CERT_FILE", ca.ca_file()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  const kt::WindowDriver& window = *w.driver;

  std::string added = kt::AddServerByKeyboard(window, w.fresh, "Locked", "127.0.0.1", murmur.port(), kPaintLimit);
  kt::ConnectByKeyboard(window, added, "tester", kPaintLimit);
  // refused for want of a password: the password dialog opens
  ASSERT_TRUE(kt::Eventually([&] { return kt::Occurrences(murmur.Log(), "Rejected") >= 1; }, kConnectLimit))
      << murmur.Log() << w.desktop.Log();
  auto asked = window.ShotWhen("password-dialog", kPaintLimit, DialogShown);
  ASSERT_TRUE(asked.has_value()) << w.desktop.Log();
  window.Type("pw-se");

  // a second start of the program hands its link to this window
  const int elsewhere = kt::FreeLoopbackPort();
  auto second = kt::Capture({KIVO_DESKTOP_PATH, "mumble://eve@127.0.0.1:" + std::to_string(elsewhere) + "/"},
                            {{"DISPLAY", w.display.name()},
                             {"HOME", w.home.path()},
                             {"XDG_RUNTIME_DIR", w.home.path() + "/runtime"},
                             {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                             {"NO_AT_BRIDGE", "1"}},
                            30s);
  ASSERT_TRUE(second.has_value()) << "the second start did not end with success";
  // the page says the link waits (behind the dialog's backdrop)
  ASSERT_TRUE(w.StatusChanged("link-waits", *asked).has_value()) << w.desktop.Log();
  window.Type("cret");
  window.Keys({"Return"});

  ASSERT_TRUE(kt::Eventually([&] { return kt::Occurrences(murmur.Log(), "Authenticated") >= 1; }, kConnectLimit))
      << "the password did not reach its server: " << murmur.Log() << w.desktop.Log();
  const std::string log = murmur.Log();
  EXPECT_NE(log.find(":tester("), std::string::npos) << log;
  EXPECT_EQ(log.find("cret"), std::string::npos) << log;
  EXPECT_EQ(log.find(":eve("), std::string::npos) << log;
  // connected: the link was refused on the status line, no dialog took over
  auto after = window.SettledShot("connected", kPaintLimit);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(NoDialog(*after)) << *after;
  EXPECT_FALSE(kt::LocalStorageHolds(w.home.path(), "pw-secret"));
  EXPECT_TRUE(w.desktop.running()) << w.desktop.Log();
}

}  // namespace
