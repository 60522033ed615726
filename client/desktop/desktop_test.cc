// The desktop program under Xvfb: its window, the sidecar started only on
// demand, its rendering against Chromium's of the same page, and the page's
// local storage across a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "client/testing/desktop_fixture.h"

namespace {

using namespace std::chrono_literals;
using kivo::testing::DesktopProcess;
using kivo::testing::XDisplay;

bool HasSidecar(pid_t pid) {
  auto all = kivo::testing::Descendants(pid);
  return std::any_of(all.begin(), all.end(), [](const auto& p) { return p.second == "kivo-bridge"; });
}

// Waits up to `limit` for `cond`.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

std::string Str(const std::optional<std::string>& s) { return s.value_or(""); }

class DesktopTest : public ::testing::Test {
 protected:
  // The window's contents as a PNG file, once two shots a second apart agree
  // (the page has painted and settled).
  std::string Screenshot(const std::string& window, const std::string& name) {
    std::string file = home_.File(name + ".png");
    std::string previous;
    for (int i = 0; i < 20; ++i) {
      std::string tmp = home_.File(name + "-try.png");
      display_.Run({"import", "-window", window, tmp});
      auto sum = kivo::testing::Capture({"md5sum", tmp});
      if (sum && sum->substr(0, 32) == previous && Colours(tmp) > 16) {
        std::filesystem::rename(tmp, file);
        return file;
      }
      previous = sum ? sum->substr(0, 32) : "";
      std::this_thread::sleep_for(500ms);
    }
    return file;
  }

  static long Colours(const std::string& png) {
    return std::atol(Str(kivo::testing::Capture({"identify", "-format", "%k", png})).c_str());
  }

  // The share of pixels whose grey difference is above 10 %, over the whole
  // image or the region `crop` ("WxH+X+Y").
  static double Difference(const std::string& a, const std::string& b, const std::string& crop = "") {
    std::vector<std::string> argv = {"convert", a, b};
    if (!crop.empty()) argv.insert(argv.end(), {"-crop", crop, "+repage"});
    argv.insert(argv.end(), {"-compose", "difference", "-composite", "-colorspace", "gray", "-threshold", "10%",
                             "-format", "%[fx:mean]", "info:"});
    auto mean = kivo::testing::Capture(argv);
    return mean ? std::atof(mean->c_str()) : 1.0;
  }

  void Keys(const std::string& window, const std::vector<std::string>& keys) {
    std::vector<std::string> argv = {"xdotool", "key", "--window", window, "--delay", "60"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    ASSERT_TRUE(display_.Run(argv).has_value());
  }
  void Type(const std::string& window, const std::string& text) {
    ASSERT_TRUE(display_.Run({"xdotool", "type", "--window", window, "--delay", "40", text}).has_value());
  }
  void Focus(const std::string& window) {
    display_.Run({"xdotool", "windowfocus", "--sync", window});
    // a click in the page's top corner, so keyboard focus starts from the top
    display_.Run({"xdotool", "mousemove", "--window", window, "5", "5", "click", "1"});
  }

  // Keyboard only, from a fresh page: fills in the add-server form and
  // submits it. Tab order: the four view buttons, then name, host, port.
  void AddServer(const std::string& window, const std::string& name, const std::string& host, int port) {
    Focus(window);
    Keys(window, {"Tab", "Tab", "Tab", "Tab", "Tab"});
    Type(window, name);
    Keys(window, {"Tab"});
    Type(window, host);
    Keys(window, {"Tab", "ctrl+a"});
    Type(window, std::to_string(port));
    Keys(window, {"Return"});
  }

  XDisplay display_;
  kivo::testing::TempDir home_{"kivo-desktop-test"};
};

TEST_F(DesktopTest, OneWindowOfEightHundredBySixHundredAndNoSidecar) {
  DesktopProcess desktop(display_, KIVO_DESKTOP_PATH, home_.File("user"));
  auto window = desktop.WaitForWindow("KIVO", 30s);
  ASSERT_TRUE(window.has_value()) << desktop.Log();
  auto all = display_.Run({"xdotool", "search", "--onlyvisible", "--name", "^KIVO$"});
  std::string ids = Str(all);
  ids.erase(ids.find_last_not_of('\n') + 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), '\n'), 0) << "more than one window: " << ids;
  std::string info = Str(display_.Run({"xwininfo", "-id", *window}));
  EXPECT_NE(info.find("Width: 800\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 600\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\"KIVO\""), std::string::npos) << info;

  std::string shot = Screenshot(*window, "desktop");
  EXPECT_GT(Colours(shot), 16) << "the window is blank";
  EXPECT_FALSE(HasSidecar(desktop.pid())) << "kivo-bridge started before any page command";
  EXPECT_TRUE(desktop.running()) << desktop.Log();
}

TEST_F(DesktopTest, RendersThePageAsChromiumDoes) {
  DesktopProcess desktop(display_, KIVO_DESKTOP_PATH, home_.File("user"));
  auto window = desktop.WaitForWindow("KIVO", 30s);
  ASSERT_TRUE(window.has_value()) << desktop.Log();
  std::string ours = Screenshot(*window, "desktop");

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
  EXPECT_LT(Difference(ours, theirs), 0.04) << ours << " vs " << theirs;
}

TEST_F(DesktopTest, FirstPageCommandStartsTheSidecarAndStorageSurvivesARestart) {
  std::string user = home_.File("user");
  std::string fresh, added;
  {
    DesktopProcess desktop(display_, KIVO_DESKTOP_PATH, user);
    auto window = desktop.WaitForWindow("KIVO", 30s);
    ASSERT_TRUE(window.has_value()) << desktop.Log();
    fresh = Screenshot(*window, "fresh");
    AddServer(*window, "Local", "127.0.0.1", 9);
    added = Screenshot(*window, "added");
    ASSERT_GT(Difference(fresh, added, "800x90+0+510"), 0.01) << "adding a server changed nothing";
    EXPECT_FALSE(HasSidecar(desktop.pid()));
    std::this_thread::sleep_for(2s);  // local storage is written behind the page's back
    desktop.Stop();
  }
  DesktopProcess desktop(display_, KIVO_DESKTOP_PATH, user);
  auto window = desktop.WaitForWindow("KIVO", 30s);
  ASSERT_TRUE(window.has_value()) << desktop.Log();
  std::string restarted = Screenshot(*window, "restarted");
  // the saved-servers list at the foot of the window
  const std::string list = "800x90+0+510";
  EXPECT_LT(Difference(restarted, added, list), 0.01) << "the saved server is gone";
  EXPECT_GT(Difference(restarted, fresh, list), 0.01);

  // Tab order now: four view buttons, name, host, port, "Add server", then
  // the saved server's "Connect to Local"; its dialog asks for a user name
  Focus(*window);
  Keys(*window, {"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"});
  std::this_thread::sleep_for(500ms);
  Type(*window, "tester");
  Keys(*window, {"Return"});
  EXPECT_TRUE(Eventually([&] { return HasSidecar(desktop.pid()); }, 10s)) << desktop.Log();
}

}  // namespace
