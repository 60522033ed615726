// The desktop program under Xvfb: its window, the sidecar started only on
// demand, its rendering against Chromium's of the same page, and the page's
// local storage across a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "client/testing/desktop_fixture.h"

namespace {

using namespace std::chrono_literals;
using kivo::testing::DesktopProcess;
using kivo::testing::Eventually;
using kivo::testing::ImageColours;
using kivo::testing::ImageDifference;
using kivo::testing::WindowDriver;
using kivo::testing::XDisplay;

bool HasSidecar(pid_t pid) {
  auto all = kivo::testing::Descendants(pid);
  return std::any_of(all.begin(), all.end(), [](const auto& p) { return p.second == "kivo-bridge"; });
}

std::string Str(const std::optional<std::string>& s) { return s.value_or(""); }

using kivo::testing::kPaintLimit;

// The saved-servers list at the foot of the window.
const std::string kList = "800x90+0+510";

class DesktopTest : public ::testing::Test {
 protected:
  // One X server for the suite, on which each case starts and stops its
  // own program: made by the first case (a start that fails fails that
  // case), stopped after the last.
  static XDisplay& SharedDisplay() {
    if (!shared_display_) shared_display_ = std::make_unique<XDisplay>();
    return *shared_display_;
  }
  static void TearDownTestSuite() { shared_display_.reset(); }

  // The program's window, once it shows and the page has painted.
  WindowDriver OpenWindow(DesktopProcess& desktop, const std::string& shot, std::string* file) {
    auto shown = kivo::testing::ShowWindow(display_, desktop, home_.path(), shot);
    *file = shown.fresh;
    return shown.window;
  }

  static inline std::unique_ptr<XDisplay> shared_display_;
  XDisplay& display_ = SharedDisplay();
  kivo::testing::TempDir home_{"kivo-desktop-test"};
};

TEST_F(DesktopTest, OneWindowOfEightHundredBySixHundredAndNoSidecar) {
  DesktopProcess desktop(display_, KIVO_DESKTOP_PATH, home_.File("user"));
  std::string shot;
  WindowDriver window = OpenWindow(desktop, "desktop", &shot);
  ASSERT_FALSE(shot.empty());
  auto all = display_.Run({"xdotool", "search", "--onlyvisible", "--name", "^KIVO$"});
  std::string ids = Str(all);
  ids.erase(ids.find_last_not_of('\n') + 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), '\n'), 0) << "more than one window: " << ids;
  std::string info = Str(display_.Run({"xwininfo", "-id", window.id()}));
  EXPECT_NE(info.find("Width: 800\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 600\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\"KIVO\""), std::string::npos) << info;

  EXPECT_GT(ImageColours(shot), 16) << "the window is blank";
  EXPECT_FALSE(HasSidecar(desktop.pid())) << "kivo-bridge started before any page command";
  EXPECT_TRUE(desktop.running()) << desktop.Log();
}

TEST_F(DesktopTest, RendersThePageAsChromiumDoes) {
  DesktopProcess desktop(display_, KIVO_DESKTOP_PATH, home_.File("user"));
  std::string ours;
  OpenWindow(desktop, "desktop", &ours);
  ASSERT_FALSE(ours.empty());

  // the same page files in Chromium, with no host behind them: the page
  // draws the same start view
  int port = kivo::testing::FreeLoopbackPort();
  pid_t node = fork();
  if (node == 0) {
    execlp("node", "node", KIVO_SERVE_SCRIPT, KIVO_PAGE_DIST, std::to_string(port).c_str(), nullptr);
    _exit(127);
  }
  ASSERT_TRUE(Eventually([&] { return kivo::testing::TcpPortOpen(port); }, 10s));
  std::string theirs = home_.File("chromium.png");
  auto ran = kivo::testing::Capture(
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
       "--disable-component-update", "--disable-sync", "--hide-scrollbars", "--user-data-dir=" + home_.File("chromium"),
       "--window-size=800,600", "--screenshot=" + theirs, "http://127.0.0.1:" + std::to_string(port) + "/index.html"},
      {}, 60s);
  kill(node, SIGKILL);
  waitpid(node, nullptr, 0);
  ASSERT_TRUE(ran.has_value());
  EXPECT_LT(ImageDifference(ours, theirs), 0.04) << ours << " vs " << theirs;
}

TEST_F(DesktopTest, FirstPageCommandStartsTheSidecarAndStorageSurvivesARestart) {
  std::string user = home_.File("user");
  std::string fresh, added;
  {
    DesktopProcess desktop(display_, KIVO_DESKTOP_PATH, user);
    WindowDriver window = OpenWindow(desktop, "fresh", &fresh);
    ASSERT_FALSE(fresh.empty());
    added = kivo::testing::AddServerByKeyboard(window, fresh, "Local", "127.0.0.1", 9, kPaintLimit);
    // local storage is written behind the page's back: wait until it is on disk
    ASSERT_TRUE(Eventually([&] { return kivo::testing::LocalStorageHolds(user, "\"host\":\"127.0.0.1\""); }, 30s))
        << "the new server never reached the storage files";
    EXPECT_FALSE(HasSidecar(desktop.pid()));
    desktop.Stop();
  }
  DesktopProcess desktop(display_, KIVO_DESKTOP_PATH, user);
  std::string painted;
  WindowDriver window = OpenWindow(desktop, "painted", &painted);
  ASSERT_FALSE(painted.empty());
  auto restarted = window.SettledShot("restarted", kPaintLimit, [&](const std::string& shot) {
    return ImageDifference(shot, added, kList) < 0.01;
  });
  ASSERT_TRUE(restarted.has_value()) << "the saved server is gone";
  EXPECT_GT(ImageDifference(*restarted, fresh, kList), 0.01);

  // Tab order now: four view buttons, name, host, port, "Add server", then
  // the saved server's "Connect to Local"; its dialog asks for a user name
  window.FocusTop();
  window.Keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"});
  // the modal dialog's backdrop darkens the whole page
  ASSERT_TRUE(window.ShotWhen("dialog", kPaintLimit, [&](const std::string& shot) {
    return ImageDifference(shot, *restarted) > 0.3;
  })) << "the connect dialog did not open";
  window.Type("tester");
  window.Keys({"Return"});
  EXPECT_TRUE(Eventually([&] { return HasSidecar(desktop.pid()); }, 20s)) << desktop.Log();
}

}  // namespace
