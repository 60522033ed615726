// Prints how long the real window (desktop under Xvfb) takes to show a large
// server's lists: the scripted server announces CHANNELS channels and USERS
// users, then its ServerSync (the sidecar's Connected), and the window is
// photographed until its channel list shows. With "tree" the window shows
// the server as the tree (chosen by its Tree button, which the page keeps in
// local storage), the figure is the time to the tree shown, and then one
// user is moved to another channel and the window photographed until the
// tree shows the move. Nothing is asserted.
//
// The connected view shows the chat on the right, where the disconnected
// view has nothing; the lists (or the tree) of a first connect with empty
// tables leave the lower left blank until the new channel list is drawn
// there. The scripted server then closes the connection and the window
// connects again by itself at once: that connect is the one measured, its
// tables sent whole before its ServerSync. Once the tables are sent, the
// regions the figure looks at are read from the X server in this process
// every few milliseconds (a photograph through ImageMagick takes a tenth of
// a second or more, and loads the cores the window draws on), so the time it
// prints is the time the pixels that showed the list were read. The tree's
// change after the move is still found by photographs.
//
//   list_paint [CHANNELS, default 2000] [USERS, default 1000] [RUNS, default 3] [lists|tree, default lists]
//
// KIVO_DESKTOP names another build of the program to measure (an earlier
// one, for a comparison run by run on the same loaded machine).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/testing/desktop_fixture.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/scripted_server.h"
// Last: Xlib's macros (None, Status, True) would reach any header after it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kt = kivo::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kOwnSession = 7;
// Blank (one colour) unless the connected view's chat is shown.
const std::string kChat = "250x150+540+180";
// Blank in the connected view until a channel list of a few items is drawn.
const std::string kListFoot = "470x150+30+440";

// Blank in the connected view until the first channels are drawn there,
// in the lists and in the tree alike.
const std::string kFirstChannels = "440x40+40+290";

bool Connected(const std::string& png) { return kt::ImageColours(png, kChat) > 2; }
bool ListShown(const std::string& png) {
  return Connected(png) && kt::ImageColours(png, kListFoot) > 2 && kt::ImageColours(png, kFirstChannels) > 2;
}

// The usual login without its tables; true when the client got that far.
bool Greet(kt::ScriptedServer& server) {
  kt::HandshakeOptions options;
  options.session = kOwnSession;
  options.send_channels = false;
  options.send_user = false;
  options.send_sync = false;
  return server.WaitForClient(30s) && server.Handshake(options, 30s);
}

bool SendTables(kt::ScriptedServer& server, int channels, int users) {
  if (!server.SendChannelState(0, "Root", std::nullopt)) return false;
  for (int id = 1; id < channels; ++id) {
    if (!server.SendChannelState(id, "c" + std::to_string(id), 0)) return false;
  }
  if (!server.SendUserState(kOwnSession, "kivo", 0)) return false;
  for (int i = 1; i < users; ++i) {
    const std::uint32_t session = 100 + i;
    if (!server.SendUserState(session, "u" + std::to_string(i), i % channels)) return false;
  }
  return true;
}

// The window's pixels, read from the X server.
class WindowPixels {
 public:
  WindowPixels(const std::string& display, const std::string& window)
      : x_(XOpenDisplay(display.c_str())), window_(std::stoul(window, nullptr, 0)) {
    // a read that fails (the window gone) is an empty region, not an exit
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  WindowPixels(const WindowPixels&) = delete;
  WindowPixels& operator=(const WindowPixels&) = delete;
  ~WindowPixels() {
    if (x_ != nullptr) XCloseDisplay(x_);
  }

  // The pixels of CROP ("WxH+X+Y"), row by row; empty when it cannot be read.
  std::vector<unsigned long> Read(const std::string& crop) const {
    int width = 0, height = 0, left = 0, top = 0;
    if (x_ == nullptr || std::sscanf(crop.c_str(), "%dx%d+%d+%d", &width, &height, &left, &top) != 4) return {};
    XImage* image = XGetImage(x_, window_, left, top, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    std::vector<unsigned long> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) pixels.push_back(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return pixels;
  }

  // More than two colours in CROP, as ImageColours(png, CROP) > 2.
  bool Drawn(const std::string& crop) const {
    std::set<unsigned long> colours;
    for (unsigned long pixel : Read(crop)) {
      if (colours.insert(pixel).second && colours.size() > 2) return true;
    }
    return false;
  }

  bool ListShown() const { return Drawn(kChat) && Drawn(kListFoot) && Drawn(kFirstChannels); }

 private:
  Display* x_;
  Window window_;
};

constexpr auto kReadEvery = 5ms;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Figures {
  std::optional<double> shown;  // from ServerSync sent to the list or tree shown
  std::optional<double> moved;  // tree only: from the move sent to the tree changed
};

// The moved user's rows (the first channels of the tree) and what is around
// them, left of the chat.
const std::string kTreeTop = "470x300+30+180";

// One run in a program started afresh (its sidecar and page hold nothing
// of an earlier run).
Figures MeasureOnce(const kt::XDisplay& display, const kt::CertAuthority& ca, int channels, int users, bool tree) {
  Figures figures;
  kt::ScriptedServer server(ca.IssueLocalhost());
  kt::TempDir home("kivo-list-paint");
  const char* program = std::getenv("KIVO_DESKTOP");
  kt::DesktopProcess desktop(display, program != nullptr && *program != '\0' ? program : KIVO_DESKTOP_PATH, home.path(),
                             {{"SSL_CERT_FILE", ca.ca_file()}});
  auto id = desktop.WaitForWindow("KIVO", kt::kPaintLimit);
  if (!id) {
    std::fprintf(stderr, "no window: %s\n", desktop.Log().c_str());
    return figures;
  }
  // KIVO_SHOTS keeps the photographs
  const char* shots = std::getenv("KIVO_SHOTS");
  kt::WindowDriver window(display, *id, shots != nullptr && *shots != '\0' ? shots : home.path());
  auto fresh = window.SettledShot("fresh", kt::kPaintLimit);
  if (!fresh) return figures;
  std::string added = kt::AddServerByKeyboard(window, *fresh, "Big", "127.0.0.1", server.port(), kt::kPaintLimit);

  // a first connect with empty tables remembers the user name and shows
  // the connected view with empty lists
  std::thread empty([&] {
    if (Greet(server)) server.SendServerSync(kOwnSession);
  });
  kt::ConnectByKeyboard(window, added, "kivo", kt::kPaintLimit);
  empty.join();
  auto reference = window.SettledShot("empty", kt::kPaintLimit, Connected);
  if (!reference || ListShown(*reference)) {
    std::fprintf(stderr, "the empty connected view was not seen: %s\n", desktop.Log().c_str());
    return figures;
  }
  if (tree) {
    // the Tree button: past the four view buttons and Lists
    window.FocusTop();
    window.Keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"});
    auto chosen = window.SettledShot("tree-chosen", kt::kPaintLimit, [&](const std::string& shot) {
      return kt::ImageDifference(shot, *reference) > 0;
    });
    if (!chosen || ListShown(*chosen)) {
      std::fprintf(stderr, "the empty tree was not seen: %s\n", desktop.Log().c_str());
      return figures;
    }
  }
  // the window tries again at once; the scripted server answers that try
  // when the tables are ready to go
  server.CloseClient();
  server.WaitClientGone(30s);
  auto disconnected =
      window.SettledShot("disconnected", kt::kPaintLimit, [](const std::string& shot) { return !Connected(shot); });
  if (!disconnected) return figures;

  if (!(Greet(server) && SendTables(server, channels, users) && server.SendServerSync(kOwnSession))) {
    std::fprintf(stderr, "the scripted server could not send the tables: %s\n", desktop.Log().c_str());
    return figures;
  }
  const Clock::time_point synced = Clock::now();
  const WindowPixels pixels(display.name(), *id);
  while (Clock::now() < synced + 120s) {
    if (pixels.ListShown()) {
      figures.shown = Seconds(Clock::now() - synced);
      break;
    }
    std::this_thread::sleep_for(kReadEvery);
  }
  window.Shot("shown");
  if (!tree || !figures.shown) return figures;

  // the first user, in the first channel under the root, goes to the second;
  // the tree's change is found by photographs (resolution 0.1 to 0.3 s)
  auto before = window.SettledShot("before-move", kt::kPaintLimit, ListShown);
  if (!before) return figures;
  if (!server.SendUserState(101, "u1", 2 % channels)) return figures;
  const Clock::time_point sent = Clock::now();
  for (int n = 0; Clock::now() < sent + 120s; ++n) {
    auto shot = window.Shot("move-" + std::to_string(n % 2));
    if (shot && kt::ImageDifference(*shot, *before, kTreeTop) > 0) {
      figures.moved = Seconds(Clock::now() - sent);
      break;
    }
  }
  return figures;
}

void PrintMedian(std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  std::printf("median %.2f s over %zu runs\n", values[values.size() / 2], values.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int channels = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int users = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const bool tree = argc > 4 && std::string(argv[4]) == "tree";
  signal(SIGPIPE, SIG_IGN);

  kt::CertAuthority ca;
  kt::XDisplay display;
  std::printf("%d channels, %d users: from ServerSync sent to the %s shown in the window\n", channels, users,
              tree ? "tree" : "list");
  std::vector<double> shown;
  std::vector<double> moved;
  for (int run = 0; run < runs; ++run) {
    Figures figures = MeasureOnce(display, ca, channels, users, tree);
    if (!figures.shown) {
      std::printf("  run %d: not shown within 120 s\n", run + 1);
      continue;
    }
    std::printf("  run %d: %.2f s\n", run + 1, *figures.shown);
    shown.push_back(*figures.shown);
    if (tree) {
      if (figures.moved) {
        std::printf("  run %d: one user moved, the tree changed after %.2f s\n", run + 1, *figures.moved);
        moved.push_back(*figures.moved);
      } else {
        std::printf("  run %d: one user moved, the tree not changed within 120 s\n", run + 1);
      }
    }
    std::fflush(stdout);
  }
  PrintMedian(shown);
  if (tree && !moved.empty()) {
    std::printf("one user moved: ");
    PrintMedian(moved);
  }
  return 0;
}
