// The desktop program under test: a private Xvfb display, the program
// started on it in folders of its own (so local storage and caches never
// mix between instances or with a user's), and the X tools the suites use to
// find, measure, photograph and drive its window.
//
// Set-up failures throw std::runtime_error; destructors never throw; every
// wait has a time limit; every process is stopped by its own id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/testing/murmur_fixture.h"

namespace kivo::testing {

// Runs argv with `env` added to this process's environment (an empty value
// removes a variable) and returns what
// it wrote on standard output; nullopt when it failed or did not end within
// `limit` (it is then killed).
std::optional<std::string> Capture(const std::vector<std::string>& argv,
                                   const std::map<std::string, std::string>& env = {},
                                   std::chrono::milliseconds limit = std::chrono::seconds(30));

// An Xvfb server on a display number of its own, 1920 x 1080 at 24 bits
// (room for two 800 x 600 windows side by side; there is no window manager).
class XDisplay {
 public:
  XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  ~XDisplay();

  const std::string& name() const { return name_; }  // ":123"
  // Runs an X client (xdotool, xwininfo, import) on this display.
  std::optional<std::string> Run(const std::vector<std::string>& argv) const;

 private:
  std::string name_;
  pid_t pid_ = -1;
};

// One running program on a display with its own HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME and XDG_RUNTIME_DIR under `home`; standard output and
// error go to a log file there. No session bus is offered (the program
// must run without one, as under CI). `env` adds or (empty) removes
// variables; `args` follow the program's name on its command line.
class DesktopProcess {
 public:
  DesktopProcess(const XDisplay& display, const std::string& program, const std::string& home,
                 const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& args = {});
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;
  // Stop().
  ~DesktopProcess();

  pid_t pid() const { return pid_; }
  // The X window id of its top-level window titled `title`, waiting up to
  // `limit` for it to be mapped; nullopt when none shows.
  std::optional<std::string> WaitForWindow(const std::string& title, std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after `grace`; reaps it. Child processes (the
  // web processes, the sidecar) end with it or are killed by id.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) noexcept;
  bool running();
  std::string Log() const;

 private:
  const XDisplay& display_;
  std::string log_;
  pid_t pid_ = -1;
};

// A program's top-level window on a display with no other program and no
// window manager, driven as a person would: keys and text go to whatever
// holds the keyboard (this window, or a menu it opened), clicks land at
// points inside it, photographs are PNG files in `dir`.
class WindowDriver {
 public:
  WindowDriver(const XDisplay& display, std::string id, std::string dir);

  const std::string& id() const { return id_; }
  // xdotool key names ("Tab", "ctrl+r"), pressed one after another.
  void Keys(const std::vector<std::string>& keys) const;
  void Type(const std::string& text) const;
  // A click of `button` (1 left, 3 right, 8 and 9 back and forward) at x, y.
  void Click(int x, int y, int button = 1) const;
  // A click in the page's top corner, so keyboard focus starts from the top;
  // returns once the page has taken it (up to 20 s), so keys sent next
  // cannot overtake it. Not for the Accessibility view, whose button it
  // watches.
  void FocusTop() const;

  using ShotTest = std::function<bool(const std::string& png)>;
  // A photograph of the window as `name`.png; nullopt when none was taken.
  std::optional<std::string> Shot(const std::string& name) const;
  // Photographs again and again (a pause of 150 ms between them), for up to
  // `limit`, until one satisfies `wanted`; that photograph, or nullopt.
  std::optional<std::string> ShotWhen(const std::string& name, std::chrono::milliseconds limit,
                                      const ShotTest& wanted) const;
  // As ShotWhen, for a photograph that also agrees with the one taken half a
  // second before it (the page has painted and settled) and shows more than
  // a blank. Not for a view with a blinking text cursor, which never settles.
  std::optional<std::string> SettledShot(const std::string& name, std::chrono::milliseconds limit,
                                         const ShotTest& wanted = nullptr) const;
  // Whether a window other than this one, larger than a few pixels, is
  // shown on the display (a menu or popup the program opened).
  bool PopupShown() const;
  // The page's whole text as a person who selects all of it would get it:
  // ctrl+a, then the X primary selection that the web view sets. The
  // keyboard focus must be outside a text field (there ctrl+a selects the
  // field alone). Empty when the selection is not given within 5 s.
  std::string PageText() const;

 private:
  std::optional<std::string> Poll(const std::string& name, std::chrono::milliseconds limit, const ShotTest& wanted,
                                  bool settled) const;

  const XDisplay& display_;
  std::string id_;
  std::string dir_;
};

// The window suites' waits: long for a loaded machine, ending as soon as
// what they wait for is there.
inline constexpr std::chrono::seconds kPaintLimit{60};
inline constexpr std::chrono::seconds kConnectLimit{30};

// A started program's window as the window suites begin with it: found
// (within kPaintLimit), driven with photographs in `dir`, and photographed
// as `shot` once its page has painted and settled.
struct ShownWindow {
  WindowDriver window;
  std::string fresh;  // that first settled photograph
};
// Throws std::runtime_error, with the program's log, when no window shows
// or its page never settles.
ShownWindow ShowWindow(const XDisplay& display, DesktopProcess& desktop, const std::string& dir,
                       const std::string& shot = "fresh");

// How often `what` stands in `text` (a line of murmurd's log, say).
std::size_t Occurrences(const std::string& text, const std::string& what);

// The program's page, driven by keyboard as a person would; each step
// waits, up to `limit`, until the window shows it and throws
// std::runtime_error when it does not.
//
// From the freshly painted page (`fresh`, a photograph of it): fills in the
// add-server form and submits it (Tab order: the four view buttons, then
// name, host, port); returns the photograph that shows the new entry.
std::string AddServerByKeyboard(const WindowDriver& window, const std::string& fresh, const std::string& name,
                                const std::string& host, int port, std::chrono::milliseconds limit);
// Right after AddServerByKeyboard, with its photograph `added`: "Connect to"
// the new entry, and in its dialog the user name `user` and Return.
void ConnectByKeyboard(const WindowDriver& window, const std::string& added, const std::string& user,
                       std::chrono::milliseconds limit);

// Calls `cond` every `step` until it holds or `limit` has passed; its last
// answer.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

// The share of pixels whose grey difference is above 10 % between two PNG
// files, over the whole image or the region `crop` ("WxH+X+Y"); 1 when they
// cannot be compared.
double ImageDifference(const std::string& a, const std::string& b, const std::string& crop = "");
// The number of distinct colours in a PNG file, or in its region `crop`;
// 0 when unreadable.
long ImageColours(const std::string& png, const std::string& crop = "");

// Whether the web view's local storage of the program run with `home` (a
// DesktopProcess's home) holds `text` on disk, in any of its files.
bool LocalStorageHolds(const std::string& home, const std::string& text);

// Process ids of the living descendants of `pid`, with their program names
// (from /proc, the "comm" field).
std::vector<std::pair<pid_t, std::string>> Descendants(pid_t pid);

// Resident set size of `pid` in KiB (VmRSS), 0 when unknown.
long ResidentKiB(pid_t pid);

// Proportional set size of `pid` in KiB (the "Pss:" of /proc/PID/smaps_rollup:
// pages shared with other processes count in part), 0 when unknown.
long ProportionalKiB(pid_t pid);

// Private memory of `pid` in KiB (Private_Clean plus Private_Dirty of
// /proc/PID/smaps_rollup: pages no other process maps), 0 when unknown.
long PrivateKiB(pid_t pid);

// The PSS in KiB that each of `pids` would have if no other process were
// running: every resident page of a mapped file (libraries, shared memory)
// is divided among the mappings of these processes alone (from
// /proc/PID/pagemap, which needs root; empty when it cannot be read), and
// anonymous memory counts as the kernel counts it. Other programs that
// share a library with them (other WebKit programs, say) lower the kernel's
// PSS; they leave this figure alone.
std::map<pid_t, long> PssAmongKiB(const std::vector<pid_t>& pids);

}  // namespace kivo::testing
