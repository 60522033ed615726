// KIVO as a user installs it: `cmake --install` into a DESTDIR, the layout
// and the two validators, then the installed `kivo` (its PATH link) under
// Xvfb on a session bus of its own: a mumble:// link opens the connect
// dialog filled in, a second `kivo LINK` reaches the same window and, once
// connected, joins the link's channel, and the sidecar is found beside the
// real executable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "client/testing/desktop_fixture.h"
#include "client/testing/murmur_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace kt = kivo::testing;
using Clock = std::chrono::steady_clock;

using kt::kConnectLimit;
using kt::kPaintLimit;
const std::string kApp = "io.kivo.voicechat.client";

// A private D-Bus session bus, stopped by its process id.
class SessionBus {
 public:
  SessionBus() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = "--print-address=" + std::to_string(fds[1]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", fd.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    char buffer[512];
    std::string line;
    ssize_t n;
    while (line.find('\n') == std::string::npos && (n = read(fds[0], buffer, sizeof buffer)) > 0)
      line.append(buffer, n);
    close(fds[0]);
    if (line.find('\n') == std::string::npos) throw std::runtime_error("dbus-daemon printed no address");
    address_ = line.substr(0, line.find('\n'));
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  ~SessionBus() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!fs::is_directory(e.symlink_status())) found.insert(e.path().lexically_relative(root).string());
  }
  return found;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/root";
    setenv("DESTDIR", root_.c_str(), 1);
    int rc = kt::RunCommand({KIVO_CMAKE, "--install", KIVO_BUILD_DIR, "--prefix", "/usr"}, dir_.File("install.log"));
    unsetenv("DESTDIR");
    ASSERT_EQ(rc, 0) << "cmake --install failed; see " << dir_.File("install.log");
  }
  std::string Usr(const std::string& rel) const { return root_ + "/usr/" + rel; }

  kt::TempDir dir_{"kivo-install"};
  std::string root_;
};

TEST_F(InstallTest, PutsTheProgramItsEntryIconsAndMetainfoInPlaceAndTheValidatorsPass) {
  const std::set<std::string> expected = {
      "usr/bin/kivo",
      "usr/libexec/kivo/kivo",
      "usr/libexec/kivo/kivo-bridge",
      "usr/share/applications/" + kApp + ".desktop",
      "usr/share/metainfo/" + kApp + ".metainfo.xml",
      "usr/share/icons/hicolor/32x32/apps/" + kApp + ".png",
      "usr/share/icons/hicolor/128x128/apps/" + kApp + ".png",
      "usr/share/icons/hicolor/256x256/apps/" + kApp + ".png",
      "usr/share/doc/kivo/copyright",
      "usr/share/doc/kivo/changelog.gz",
  };
  EXPECT_EQ(Tree(root_), expected);
  // a relative link, so the tree works wherever it is unpacked
  ASSERT_TRUE(fs::is_symlink(Usr("bin/kivo")));
  EXPECT_EQ(fs::read_symlink(Usr("bin/kivo")), "../libexec/kivo/kivo");
  for (const char* program : {"libexec/kivo/kivo", "libexec/kivo/kivo-bridge"}) {
    SCOPED_TRACE(program);
    EXPECT_EQ(access(Usr(program).c_str(), X_OK), 0);
  }
  for (const auto& [size, pixels] :
       {std::pair{"32x32", "32 x 32"}, {"128x128", "128 x 128"}, {"256x256", "256 x 256"}}) {
    auto info = kt::Capture({"file", Usr(std::string("share/icons/hicolor/") + size + "/apps/" + kApp + ".png")});
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->find(pixels), std::string::npos) << *info;
  }
  std::ifstream entry(Usr("share/applications/" + kApp + ".desktop"));
  std::stringstream text;
  text << entry.rdbuf();
  EXPECT_NE(text.str().find("\nExec=kivo %u\n"), std::string::npos);
  EXPECT_NE(text.str().find("\nMimeType=x-scheme-handler/mumble;\n"), std::string::npos);
  EXPECT_NE(text.str().find("\nIcon=" + kApp + "\n"), std::string::npos);

  EXPECT_EQ(kt::RunCommand({"desktop-file-validate", Usr("share/applications/" + kApp + ".desktop")},
                           dir_.File("desktop-file-validate.log")),
            0);
  EXPECT_EQ(kt::RunCommand({"appstreamcli", "validate", "--no-net", Usr("share/metainfo/" + kApp + ".metainfo.xml")},
                           dir_.File("appstreamcli.log")),
            0);
}

// The mean grey level (0 to 1) of the window's top strip: the modal
// dialog's backdrop darkens the whole page behind it.
double TopBrightness(const std::string& png) {
  auto mean =
      kt::Capture({"convert", png, "-crop", "600x40+0+0", "-colorspace", "gray", "-format", "%[fx:mean]", "info:"});
  return mean ? std::atof(mean->c_str()) : -1;
}

bool DialogShown(const std::string& png) {
  double level = TopBrightness(png);
  return level >= 0 && level < 0.75;
}

bool DialogGone(const std::string& png) { return TopBrightness(png) > 0.85; }

TEST_F(InstallTest, ALinkOpensTheFilledDialogAndASecondStartHandsItsLinkToTheSameWindow) {
  kt::CertAuthority ca;
  // a Sub in the root too, so that only the path from the root finds the link's
  kt::MurmurServer murmur(
      ca, {.cert = {},
           .server_password = "",
           .channels = {{.id = 1, .name = "Lobby"}, {.id = 2, .parent = 1, .name = "Sub"}, {.id = 3, .name = "Sub"}}});
  murmur.Start(60s);  // its first start benchmarks PBKDF2, slow on a loaded machine
  SessionBus bus;
  kt::XDisplay display;
  kt::TempDir home("kivo-installed-home");
  const std::string kivo = Usr("bin/kivo");
  const std::map<std::string, std::string> env = {
      {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
      {"SSL_CERT_FILE", ca.ca_file()},
      {"PATH", Usr("bin") + ":" + std::getenv("PATH")},
  };
  const std::string port = std::to_string(murmur.port());

  kt::DesktopProcess first(display, kivo, home.path(), env, {"mumble://alice@127.0.0.1:" + port + "/"});
  auto id = first.WaitForWindow("KIVO", 30s);
  ASSERT_TRUE(id.has_value()) << first.Log();
  // KIVO_SHOTS keeps the photographs (the link's dialog among them)
  const char* shots = std::getenv("KIVO_SHOTS");
  kt::WindowDriver window(display, *id, shots != nullptr ? shots : home.path());
  auto with_dialog = window.ShotWhen("first-link", kPaintLimit, DialogShown);
  ASSERT_TRUE(with_dialog.has_value()) << first.Log();
  // the dialog's buttons on the 800 x 600 window
  constexpr int kConnectX = 317, kCancelX = 416, kButtonsY = 414;
  window.Click(kCancelX, kButtonsY);
  ASSERT_TRUE(window.ShotWhen("no-dialog", kPaintLimit, DialogGone).has_value()) << "Cancel left the dialog open";

  // the second start: it ends, and its link shows in the first window
  const auto sent = Clock::now();
  auto second = kt::Capture({kivo, "mumble://bob:s3cr3tpw@127.0.0.1:" + port + "/Lobby/Sub"},
                            {{"DISPLAY", display.name()},
                             {"HOME", home.path()},
                             {"XDG_RUNTIME_DIR", home.path() + "/runtime"},
                             {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                             {"NO_AT_BRIDGE", "1"}},
                            30s);
  ASSERT_TRUE(second.has_value()) << "the second kivo did not end with success";
  auto shown = window.ShotWhen("second-link", kPaintLimit, DialogShown);
  ASSERT_TRUE(shown.has_value()) << first.Log();
  std::printf(
      "link to dialog (second start): %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()));
  auto windows = display.Run({"xdotool", "search", "--onlyvisible", "--name", "^KIVO$"});
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(std::count(windows->begin(), windows->end(), '\n'), 1) << *windows;
  // nothing connects before the user's Connect
  EXPECT_EQ(murmur.Log().find("Authenticated"), std::string::npos);

  window.Click(kConnectX, kButtonsY);
  ASSERT_TRUE(kt::Eventually([&] { return murmur.Log().find(":bob(") != std::string::npos; }, kConnectLimit, 200ms))
      << murmur.Log() << first.Log();
  EXPECT_EQ(murmur.Log().find(":alice("), std::string::npos);
  // once connected, the link's channel: Sub under Lobby (id 2, parent 1)
  EXPECT_TRUE(
      kt::Eventually([&] { return murmur.Log().find(" to Sub[2:1]") != std::string::npos; }, kConnectLimit, 200ms))
      << murmur.Log() << first.Log();
  if (shots != nullptr) window.SettledShot("link-channel-joined", kPaintLimit);
  // the sidecar is the installed one, found beside the real executable
  bool bridge = false;
  for (const auto& [pid, name] : kt::Descendants(first.pid())) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    bridge = bridge || exe == fs::path(Usr("libexec/kivo/kivo-bridge"));
  }
  EXPECT_TRUE(bridge);
  std::string log = first.Log();
  EXPECT_EQ(log.find("s3cr3tpw"), std::string::npos) << log;
}

}  // namespace
