// The server as a tree in the real window under Xvfb, against murmurd with
// nested channels ("Lobby", "Games" with "Squad A" in it, "Music") and a
// second client (a kivo-bridge of its own) that moves: the tree shows it
// inside its new channel soon after murmurd logs the move, joining by the
// tree's keys moves the window's user, and the call never scrolls the page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "client/testing/bridge_process.h"
#include "client/testing/desktop_fixture.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/pulse_fixture.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
namespace kt = kivo::testing;
using SystemClock = std::chrono::system_clock;

using kt::kConnectLimit;
using kt::kPaintLimit;

// The page text's lines, trimmed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string::npos) lines.push_back(line.substr(first, line.find_last_not_of(" \t") - first + 1));
  }
  return lines;
}

// The first line that starts with `start`, or the number of lines.
std::size_t LineOf(const std::vector<std::string>& lines, const std::string& start) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(start, 0) == 0) return i;
  }
  return lines.size();
}

// Whether the tree in the page text shows `user` inside `channel`: after the
// channel's line and before the line of `next`, the channel that follows it
// in the tree.
bool ShowsInside(const std::string& text, const std::string& channel, const std::string& user,
                 const std::string& next) {
  const auto lines = Lines(text);
  const std::size_t at = LineOf(lines, channel);
  const std::size_t end = LineOf(lines, next);
  if (at >= end || end == lines.size()) return false;
  for (std::size_t i = at + 1; i < end; ++i) {
    if (lines[i].rfind(user, 0) == 0) return true;
  }
  return false;
}

// The wall-clock time stamped on murmurd's last log line that holds `what`
// ("2026-12-16 19:30:01.123" after the level mark, in local time).
std::optional<SystemClock::time_point> LoggedAt(const std::string& log, const std::string& what) {
  const std::size_t at = log.rfind(what);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t line = log.rfind('\n', at);
  const std::string head = log.substr(line == std::string::npos ? 0 : line + 1, 40);
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(head.c_str(), "<%*c>%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return SystemClock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

// The pixels of a rectangle of a window, read straight from the X server:
// a millisecond or so, where a photograph file takes a good part of a second.
class PixelProbe {
 public:
  PixelProbe(const std::string& display, const std::string& window)
      : x_(XOpenDisplay(display.c_str())), window_(std::strtoul(window.c_str(), nullptr, 0)) {}
  PixelProbe(const PixelProbe&) = delete;
  PixelProbe& operator=(const PixelProbe&) = delete;
  ~PixelProbe() {
    if (x_ != nullptr) XCloseDisplay(x_);
  }
  // The rectangle's bytes; empty when they cannot be read.
  std::string Read(int x, int y, int width, int height) const {
    if (x_ == nullptr) return {};
    XImage* image = XGetImage(x_, window_, x, y, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    std::string bytes(image->data, static_cast<std::size_t>(image->bytes_per_line) * height);
    XDestroyImage(image);
    return bytes;
  }

 private:
  ::Display* x_;
  ::Window window_;
};

// A second user on the server, driven through its own kivo-bridge.
class Mover {
 public:
  explicit Mover(const kt::MurmurServer& murmur) : bridge_(KIVO_BRIDGE_PATH, {{"SSL_CERT_FILE", murmur.ca_file()}}) {
    bridge_.Request({{"cmd", "connect"},
                     {"id", next_id_++},
                     {"host", "127.0.0.1"},
                     {"port", murmur.port()},
                     {"username", "bob"},
                     {"password", ""}});
    if (!bridge_.WaitForState(3, 15s)) throw std::runtime_error("bob did not connect: " + bridge_.Transcript());
  }
  bool Join(int channel) {
    auto joined = bridge_.Request({{"cmd", "join_channel"}, {"id", next_id_++}, {"channel_id", channel}});
    return joined && joined->json.value("ok", false);
  }
  // Whether bob's users table has `name` in `channel` within the wait.
  bool SeesIn(const std::string& name, int channel) {
    return kt::Eventually(
        [&] {
          auto users = bridge_.Request({{"cmd", "get_users"}, {"id", next_id_++}});
          if (!users) return false;
          const kt::Json list = kt::Json::parse(users->json.value("data", "[]"), nullptr, false);
          if (!list.is_array()) return false;
          for (const auto& u : list) {
            if (u.value("Name", "") == name && u.value("ChannelID", -1) == channel) return true;
          }
          return false;
        },
        kConnectLimit, 200ms);
  }

 private:
  kt::BridgeProcess bridge_;
  int next_id_ = 1;
};

class DesktopTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    murmur_.Start();
    std::map<std::string, std::string> env = pulse_.ClientEnv();
    env["SSL_CERT_FILE"] = murmur_.ca_file();
    desktop_ = std::make_unique<kt::DesktopProcess>(display_, KIVO_DESKTOP_PATH, home_.path(), env);
    auto id = desktop_->WaitForWindow("KIVO", kPaintLimit);
    ASSERT_TRUE(id.has_value()) << desktop_->Log();
    window_ = std::make_unique<kt::WindowDriver>(display_, *id, home_.path());
  }

  // Keeps a photograph where the suite's caller asked for them.
  void Keep(const std::optional<std::string>& shot, const std::string& name) const {
    const char* dir = std::getenv("KIVO_TREE_SHOTS");
    if (dir == nullptr || !shot) return;
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(*shot, std::string(dir) + "/" + name + ".png",
                               std::filesystem::copy_options::overwrite_existing);
  }

  // A turn of the mouse wheel over the header leaves the header where it
  // was: the page has nothing to scroll (a list may show its own scroll bar).
  void ExpectNoPageScroll(const std::string& what) const {
    auto before = window_->SettledShot(what + "-before", kPaintLimit);
    ASSERT_TRUE(before.has_value());
    for (int i = 0; i < 5; ++i) window_->Click(700, 60, 5);
    auto after = window_->SettledShot(what + "-after", kPaintLimit);
    ASSERT_TRUE(after.has_value());
    EXPECT_LT(kt::ImageDifference(*before, *after, "800x100+0+0"), 0.0005) << what << ": the page scrolled";
    Keep(before, what + "-before");
    Keep(after, what + "-after");
  }

  // The page's text once it is what `wanted` looks for. A second select-all
  // over a selection already whole leaves the web view's selection text as
  // it was, so each miss clears the selection with a click first.
  std::string WaitForText(const std::function<bool(const std::string&)>& wanted, const char* what) const {
    std::string text;
    const bool shown = kt::Eventually(
        [&] {
          text = window_->PageText();
          if (wanted(text)) return true;
          window_->FocusTop();
          return false;
        },
        kPaintLimit, 200ms);
    EXPECT_TRUE(shown) << what << "; the page reads:\n" << text << desktop_->Log();
    return text;
  }

  kt::CertAuthority ca_;
  kt::MurmurServer murmur_{ca_,
                           {.cert = {},
                            .server_password = "",
                            .channels = {{.id = 1, .parent = 0, .name = "Lobby"},
                                         {.id = 2, .parent = 0, .name = "Games"},
                                         {.id = 3, .parent = 2, .name = "Squad A"},
                                         {.id = 4, .parent = 0, .name = "Music"}}}};
  kt::PulseServer pulse_;
  kt::XDisplay display_;
  kt::TempDir home_{"kivo-tree-test"};
  std::unique_ptr<kt::DesktopProcess> desktop_;
  std::unique_ptr<kt::WindowDriver> window_;
};

TEST_F(DesktopTreeTest, ShowsWhoIsWhereFollowsAMoveAndJoinsByTheTreesKeys) {
  Mover bob(murmur_);
  auto fresh = window_->SettledShot("fresh", kPaintLimit);
  ASSERT_TRUE(fresh.has_value()) << desktop_->Log();
  const std::string added =
      kt::AddServerByKeyboard(*window_, *fresh, "Local", "127.0.0.1", murmur_.port(), kPaintLimit);
  kt::ConnectByKeyboard(*window_, added, "tester", kPaintLimit);
  ASSERT_TRUE(kt::Eventually([&] { return kt::Occurrences(murmur_.Log(), "Authenticated") >= 2; }, kConnectLimit))
      << murmur_.Log() << desktop_->Log();
  ASSERT_TRUE(bob.SeesIn("tester", 0));
  ExpectNoPageScroll("lists");

  // the Tree button: past the four view buttons and Lists
  window_->FocusTop();
  window_->Keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"});
  WaitForText([](const std::string& t) { return ShowsInside(t, "Games", "Squad A", "Lobby"); },
              "Squad A is not shown inside Games");
  ExpectNoPageScroll("tree");

  // bob moves from the root into Squad A: the tree's pixels, read again and
  // again until bob's row has moved; then its text says where to
  window_->FocusTop();
  ASSERT_TRUE(window_->SettledShot("before-move", kPaintLimit).has_value());
  PixelProbe probe(display_.name(), window_->id());
  const auto tree_pixels = [&] { return probe.Read(0, 200, 500, 300); };
  const std::string still = tree_pixels();
  ASSERT_FALSE(still.empty());
  ASSERT_TRUE(bob.Join(3));
  const bool changed = kt::Eventually([&] { return tree_pixels() != still; }, kPaintLimit, 2ms);
  const auto shown = SystemClock::now();
  ASSERT_TRUE(changed) << "the tree did not change";
  std::optional<SystemClock::time_point> logged;
  ASSERT_TRUE(kt::Eventually([&] { return (logged = LoggedAt(murmur_.Log(), "to Squad A")).has_value(); },
                             kConnectLimit))
      << murmur_.Log();
  const double ms = std::chrono::duration<double, std::milli>(shown - *logged).count();
  std::printf("the tree showed bob's move %.0f ms after murmurd logged it\n", ms);
  EXPECT_LT(ms, 10000.0);
  WaitForText([](const std::string& t) { return ShowsInside(t, "Squad A", "bob", "Lobby"); },
              "bob is not shown inside Squad A");

  // from the top: the view buttons, the pair, Disconnect, then the tree's one
  // stop (the own channel, Root); End is the last channel, Music
  window_->FocusTop();
  window_->Keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "End", "Return"});
  ASSERT_TRUE(bob.SeesIn("tester", 4)) << murmur_.Log() << desktop_->Log();
  // Music is the tree's last channel; the chat follows it
  WaitForText([](const std::string& t) { return ShowsInside(t, "Music", "tester", "Chat"); },
              "tester is not shown inside Music");
  window_->FocusTop();
  auto normal = window_->SettledShot("tree", kPaintLimit);
  ASSERT_TRUE(normal.has_value());
  Keep(normal, "tree");

  // high contrast, from the Accessibility view and back by Shift+Tab
  window_->Keys({"Tab", "Tab", "Tab", "Tab", "Return", "Tab", "Tab", "space"});
  window_->Keys({"shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "Return"});
  // keys reach the page in order: the text is read in the Servers view again
  WaitForText([](const std::string& t) { return ShowsInside(t, "Music", "tester", "Chat"); },
              "the tree did not come back");
  window_->FocusTop();
  auto contrast = window_->SettledShot("tree-high-contrast", kPaintLimit, [&](const std::string& shot) {
    return kt::ImageDifference(*normal, shot) > 0.02;
  });
  ASSERT_TRUE(contrast.has_value()) << "the high-contrast tree did not show";
  Keep(contrast, "tree-high-contrast");

  // disconnected: the saved server's Edit, past its Connect
  window_->FocusTop();
  window_->Keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"});
  auto list = window_->SettledShot(
      "list", kPaintLimit, [&](const std::string& shot) { return kt::ImageDifference(*contrast, shot) > 0.05; });
  ASSERT_TRUE(list.has_value());
  window_->FocusTop();
  window_->Keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"});
  // the modal dialog's backdrop darkens the whole page
  auto dialog = window_->ShotWhen("edit-dialog", kPaintLimit,
                                  [&](const std::string& shot) { return kt::ImageDifference(*list, shot) > 0.3; });
  ASSERT_TRUE(dialog.has_value()) << "the edit dialog did not open";
  Keep(dialog, "edit-dialog");
  window_->Keys({"Escape"});
  EXPECT_TRUE(desktop_->running()) << desktop_->Log();
}

}  // namespace
