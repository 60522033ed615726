/*
 * Runs the programs a desktop test needs and reads back what they show. Each helper process is
 * started through Spawn and most are run through Capture. XDisplay finds a free display number and
 * starts Xvfb on it. DesktopProcess starts the program under test in a private home on that
 * display, with stdout and stderr going to a log. ShowWindow waits for the program's window and a
 * settled screenshot, then hands back a WindowDriver. That driver types, clicks and takes
 * screenshots, and ImageDifference and ImageColours judge the screenshots. The free functions at
 * the end read process trees and memory figures from /proc.
 */
#include "client/testing/desktop_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>

// Last: Xlib's macros (None, Status, True) would reach any header after it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

extern char** environ;

namespace kivo::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Unlike a plain merge, an empty value in `env` removes that key from the child's environment, and
// inherited entries without '=' are dropped. Example: {"DBUS_SESSION_BUS_ADDRESS", ""} leaves that
// variable unset. The result comes out sorted by key because it passes through a std::map.
std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) all.erase(k);
    else all[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// Forks and execs argv (looked up on PATH) with `env`, standard output to
// `out_fd` (or /dev/null when negative) and error to `err_fd`.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int out_fd,
            int err_fd) {
  // The argument and environment arrays are built before fork, so the child only redirects and
  // execs, and the arrays point into strings that live past execvpe.
  std::vector<std::string> envs = MergedEnv(env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child's stdin is always /dev/null, and a negative out_fd or err_fd sends that stream
    // there too.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out_fd >= 0 ? out_fd : null, 1);
    dup2(err_fd >= 0 ? err_fd : null, 2);
    setpgid(0, 0);  // its own group, so a stop reaches its helpers too
    execvpe(cargv[0], cargv.data(), cenv.data());
    // Exit status 127 on a failed exec makes Capture return nullopt, as for any non-zero exit.
    _exit(127);
  }
  return pid;
}

// Polls every 20 ms. ECHILD counts as reaped, since a child collected by another waitpid (as
// running() does) can no longer be waited for.
bool Reaped(pid_t pid, milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  while (true) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// Sends SIGTERM to the group and to the process itself, then SIGKILL if it is not reaped within
// `grace`. The last SIGKILL always reaches the group, even after a clean exit. It is noexcept so
// destructors can call it.
void StopGroup(pid_t pid, milliseconds grace) noexcept {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  if (!Reaped(pid, grace)) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    Reaped(pid, std::chrono::seconds(5));
  }
  // helpers left in its group (web processes) go as well
  kill(-pid, SIGKILL);
}

}  // namespace

// Output goes to a temporary file that is unlinked at once, so the child never blocks on a full
// buffer while this loop only polls. stderr is discarded. The result is nullopt on a missing temp
// file, a timeout (the group is killed and reaped) or a non-zero exit. An empty string means the
// program succeeded and printed nothing.
std::optional<std::string> Capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                   milliseconds limit) {
  char path[] = "/tmp/kivo-capture-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  unlink(path);
  pid_t pid = Spawn(argv, env, fd, -1);
  auto deadline = steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      close(fd);
      return std::nullopt;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::string out;
  // The child wrote through a shared file offset, so reading must start again from 0.
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

XDisplay::XDisplay() {
  // display numbers spread by process id, tried until one is free
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Gives numbers 200 to 899, starting at a point set by the process id. Example: pid 1000 gives
    // 200 + 7000 % 700 = 200, and the next attempt gives 201.
    int number = 200 + (getpid() * 7 + attempt) % 700;
    std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    // An existing lock file means another server holds this number.
    if (std::filesystem::exists(lock)) continue;
    std::string name = ":" + std::to_string(number);
    pid_t pid = Spawn({"Xvfb", name, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, {}, -1, -1);
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    auto deadline = steady_clock::now() + std::chrono::seconds(10);
    bool up = false;
    while (steady_clock::now() < deadline) {
      int status;
      // Xvfb exiting on its own means it could not take this number, so the next one is tried.
      if (waitpid(pid, &status, WNOHANG) == pid) break;  // lost the race for this number
      // The display counts as up only when its socket exists and xdpyinfo can talk to it.
      if (std::filesystem::exists(socket) && Capture({"xdpyinfo", "-display", name}, {}, std::chrono::seconds(5))) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    if (up) {
      name_ = name;
      pid_ = pid;
      return;
    }
    // Each failed try is stopped before the next, so at most one Xvfb from this loop stays
    // running.
    StopGroup(pid, milliseconds(1000));
  }
  throw std::runtime_error("could not start Xvfb");
}

XDisplay::~XDisplay() { StopGroup(pid_, std::chrono::seconds(5)); }

// Adds only DISPLAY to the inherited environment, and returns stdout or nullopt as Capture does.
std::optional<std::string> XDisplay::Run(const std::vector<std::string>& argv) const {
  return Capture(argv, {{"DISPLAY", name_}});
}

DesktopProcess::DesktopProcess(const XDisplay& display, const std::string& program, const std::string& home,
                               const std::map<std::string, std::string>& env, const std::vector<std::string>& args)
    : display_(display), log_(home + "/desktop.log") {
  // The home and XDG directories keep the program's data, cache and config apart from the user's
  // own. The runtime directory is owner-only, as XDG_RUNTIME_DIR requires.
  for (const char* sub : {"data", "cache", "config", "runtime"}) std::filesystem::create_directories(home + "/" + sub);
  chmod((home + "/runtime").c_str(), 0700);
  // The empty DBUS_SESSION_BUS_ADDRESS is removed by MergedEnv. The caller's `env` is applied over
  // these defaults, so it can replace any of them.
  std::map<std::string, std::string> all = {
      {"DISPLAY", display.name()},          {"HOME", home},
      {"XDG_DATA_HOME", home + "/data"},    {"XDG_CACHE_HOME", home + "/cache"},
      {"XDG_CONFIG_HOME", home + "/config"}, {"XDG_RUNTIME_DIR", home + "/runtime"},
      {"DBUS_SESSION_BUS_ADDRESS", ""}, {"NO_AT_BRIDGE", "1"},
  };
  for (const auto& [k, v] : env) all[k] = v;
  // Both output streams append to one log; the parent closes its copy once the child holds its
  // own.
  int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + log_);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, all, fd, fd);
  close(fd);
}

DesktopProcess::~DesktopProcess() { Stop(); }

// The title becomes an anchored regex for xdotool, so it must match the whole window name. The
// first window id printed is returned. The loop ends early if the program has exited.
std::optional<std::string> DesktopProcess::WaitForWindow(const std::string& title, milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    auto ids = display_.Run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid_), "--name",
                             "^" + title + "$"});
    if (ids && !ids->empty()) return ids->substr(0, ids->find('\n'));
    if (!running()) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return std::nullopt;
}

// Setting pid_ to -1 makes a second Stop, such as the destructor's, do nothing.
void DesktopProcess::Stop(milliseconds grace) noexcept {
  StopGroup(pid_, grace);
  pid_ = -1;
}

// waitpid with WNOHANG returns 0 only while the child still runs; once it has ended, this call
// reaps it.
bool DesktopProcess::running() {
  if (pid_ <= 0) return false;
  int status;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

std::string DesktopProcess::Log() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// The text of the primary selection on `display`, asked for as UTF-8;
// empty when its owner gives none within `limit`.
std::string PrimarySelection(const std::string& display, milliseconds limit) {
  ::Display* x = XOpenDisplay(display.c_str());
  // An empty string stands for both an unreachable display and an empty selection.
  if (x == nullptr) return "";
  ::Window me = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  // The 1x1 window is never mapped; it exists only to receive the converted selection in this
  // property.
  Atom into = XInternAtom(x, "KIVO_TEST_SELECTION", False);
  XConvertSelection(x, XA_PRIMARY, XInternAtom(x, "UTF8_STRING", False), into, me, CurrentTime);
  XFlush(x);
  std::string text;
  bool answered = false;
  // When no event is queued, the loop waits up to 50 ms on the connection's socket, so the
  // deadline is checked often without spinning.
  for (auto deadline = steady_clock::now() + limit; !answered && steady_clock::now() < deadline;) {
    if (XPending(x) == 0) {
      pollfd wait{ConnectionNumber(x), POLLIN, 0};
      poll(&wait, 1, 50);
      continue;
    }
    XEvent event;
    XNextEvent(x, &event);
    if (event.type != SelectionNotify) continue;
    answered = true;
    // A property of None means the owner refused the conversion, and the text stays empty.
    if (event.xselection.property == None) break;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    // up to 4 MiB (the length counts 32-bit units), far more than a page holds
    if (XGetWindowProperty(x, me, into, 0, 1L << 20, True, AnyPropertyType, &type, &format, &count, &left, &data) ==
            Success &&
        data != nullptr && format == 8) {
      text.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
  }
  XDestroyWindow(x, me);
  XCloseDisplay(x);
  return text;
}

}  // namespace

WindowDriver::WindowDriver(const XDisplay& display, std::string id, std::string dir)
    : display_(display), id_(std::move(id)), dir_(std::move(dir)) {}

// Keys go to whichever window has the focus, 60 ms apart.
void WindowDriver::Keys(const std::vector<std::string>& keys) const {
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "60"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  display_.Run(argv);
}

void WindowDriver::Type(const std::string& text) const { display_.Run({"xdotool", "type", "--delay", "40", text}); }

// x and y are relative to this window.
void WindowDriver::Click(int x, int y, int button) const {
  display_.Run({"xdotool", "mousemove", "--window", id_, std::to_string(x), std::to_string(y), "click",
                std::to_string(button)});
}

void WindowDriver::FocusTop() const {
  // WebKit hands keys to the page at once but holds each mouse event until
  // the page has taken the one before, so keys sent right after a click can
  // reach the page first and go where the focus was. A hover is a mouse
  // event too: the "Accessibility" button shows it (its border) only after
  // the click. The pointer then goes back to the corner and the hover ends,
  // so the next call starts from the same picture.
  const std::string button = "140x50+408+15";
  // The crop is a 140x50 box at (408, 15), and the hover point (478, 40) is its centre: 408 + 70
  // and 15 + 25. A difference above 0.01 means more than 1% of the box's pixels changed.
  const milliseconds limit(20000);
  Click(5, 5);
  auto plain = Shot("focus-top");
  if (!plain) return;
  display_.Run({"xdotool", "mousemove", "--window", id_, "478", "40"});
  auto hovered = ShotWhen("focus-top-hover", limit,
                          [&](const std::string& shot) { return ImageDifference(*plain, shot, button) > 0.01; });
  display_.Run({"xdotool", "mousemove", "--window", id_, "5", "5"});
  if (!hovered) return;
  ShotWhen("focus-top-left", limit,
           [&](const std::string& shot) { return ImageDifference(*hovered, shot, button) > 0.01; });
}

std::optional<std::string> WindowDriver::Shot(const std::string& name) const {
  std::string file = dir_ + "/" + name + ".png";
  if (!display_.Run({"import", "-window", id_, file})) return std::nullopt;
  return file;
}

std::optional<std::string> WindowDriver::ShotWhen(const std::string& name, milliseconds limit,
                                                  const ShotTest& wanted) const {
  return Poll(name, limit, wanted, false);
}

std::optional<std::string> WindowDriver::SettledShot(const std::string& name, milliseconds limit,
                                                     const ShotTest& wanted) const {
  return Poll(name, limit, wanted, true);
}

// With settled, a try passes only if its md5sum matches the previous try's and it has more than 16
// colours. The first try can never pass, and neither can a blank frame. The deadline is checked
// after each try, so even a zero limit makes one attempt. A passing try is renamed onto the final
// name.
std::optional<std::string> WindowDriver::Poll(const std::string& name, milliseconds limit, const ShotTest& wanted,
                                              bool settled) const {
  auto deadline = steady_clock::now() + limit;
  std::string previous;
  while (true) {
    std::string tmp = dir_ + "/" + name + "-try.png";
    bool good = display_.Run({"import", "-window", id_, tmp}).has_value();
    if (good && settled) {
      // md5sum prints 32 hex digits before the file name; a failed run gives an empty sum, which
      // never passes.
      std::string sum = Capture({"md5sum", tmp}).value_or("").substr(0, 32);
      good = !sum.empty() && sum == previous && ImageColours(tmp) > 16;
      previous = sum;
    }
    if (good && (!wanted || wanted(tmp))) {
      std::string file = dir_ + "/" + name + ".png";
      std::filesystem::rename(tmp, file);
      return file;
    }
    if (steady_clock::now() >= deadline) return std::nullopt;
    // a settled photograph agrees with one taken half a second before it;
    // any other is wanted as soon as it shows
    std::this_thread::sleep_for(milliseconds(settled ? 500 : 150));
  }
}

ShownWindow ShowWindow(const XDisplay& display, DesktopProcess& desktop, const std::string& dir,
                       const std::string& shot) {
  // Both the window search and the first settled paint get kPaintLimit, and each failure throws
  // with the program's log attached.
  auto id = desktop.WaitForWindow("KIVO", kPaintLimit);
  if (!id) throw std::runtime_error("no window: " + desktop.Log());
  WindowDriver window(display, *id, dir);
  auto painted = window.SettledShot(shot, kPaintLimit);
  if (!painted) throw std::runtime_error("the page never painted: " + desktop.Log());
  return {window, *painted};
}

std::string WindowDriver::PageText() const {
  // Selecting all the page's text sets the X primary selection, which is then read back.
  Keys({"ctrl+a"});
  return PrimarySelection(display_.name(), milliseconds(5000));
}

bool WindowDriver::PopupShown() const {
  std::istringstream children(display_.Run({"xwininfo", "-root", "-children"}).value_or(""));
  // xdotool gave this window's id in decimal, while xwininfo prints ids in hex, hence base 10 here
  // and base 16 below.
  const long own = std::strtol(id_.c_str(), nullptr, 10);
  std::string line;
  while (std::getline(children, line)) {
    // "     0x200244 "desktop": ("desktop" "Desktop")  114x108+400+301  +400+301"
    std::size_t start = line.find("0x");
    // Only top-level children are counted, that is lines that start with "0x" after spaces alone.
    if (start == std::string::npos || line.find_first_not_of(' ') != start) continue;
    std::string id = line.substr(start, line.find(' ', start) - start);
    if (std::strtol(id.c_str(), nullptr, 16) == own) continue;
    std::string info = display_.Run({"xwininfo", "-id", id}).value_or("");
    // A key that is missing from the output reads as 0, which fails the size test.
    auto number = [&](const std::string& key) {
      std::size_t at = info.find(key);
      return at == std::string::npos ? 0L : std::strtol(info.c_str() + at + key.size(), nullptr, 10);
    };
    // A popup is any other viewable top-level window larger than 20x20.
    if (info.find("Map State: IsViewable") != std::string::npos && number("Width: ") > 20 &&
        number("Height: ") > 20) {
      return true;
    }
  }
  return false;
}

std::string AddServerByKeyboard(const WindowDriver& window, const std::string& fresh, const std::string& name,
                                const std::string& host, int port, milliseconds limit) {
  window.FocusTop();
  // From the focused top button, five Tabs reach the name field. The ctrl+a before the port
  // selects the field's current text, so the typed port replaces it.
  window.Keys({"Tab", "Tab", "Tab", "Tab", "Tab"});
  window.Type(name);
  window.Keys({"Tab"});
  window.Type(host);
  window.Keys({"Tab", "ctrl+a"});
  window.Type(std::to_string(port));
  window.Keys({"Return"});
  // the saved-servers list at the foot of the window
  auto added = window.ShotWhen("added", limit, [&](const std::string& shot) {
    return ImageDifference(fresh, shot, "800x90+0+510") > 0.01;
  });
  if (!added) throw std::runtime_error("adding a server changed nothing");
  return *added;
}

void ConnectByKeyboard(const WindowDriver& window, const std::string& added, const std::string& user,
                       milliseconds limit) {
  window.Keys({"Tab", "Tab", "Return"});  // past "Add server" to "Connect to"
  // the modal dialog's backdrop darkens the whole page
  auto dialog = window.ShotWhen("dialog", limit, [&](const std::string& shot) {
    // More than 30% of the pixels have to change, which only a page-wide darkening gives.
    return ImageDifference(added, shot) > 0.3;
  });
  if (!dialog) throw std::runtime_error("the connect dialog did not open");
  window.Type(user);
  window.Keys({"Return"});
}

// Takes the per-pixel difference, turns it grey and thresholds it at 10%, so the mean is the share
// of pixels that changed noticeably. Example: 0.3 means 30% of pixels. The crop applies to both
// images. A failed convert gives 1.0, which counts as fully different.
double ImageDifference(const std::string& a, const std::string& b, const std::string& crop) {
  std::vector<std::string> argv = {"convert", a, b};
  if (!crop.empty()) argv.insert(argv.end(), {"-crop", crop, "+repage"});
  argv.insert(argv.end(), {"-compose", "difference", "-composite", "-colorspace", "gray", "-threshold", "10%",
                           "-format", "%[fx:mean]", "info:"});
  auto mean = Capture(argv);
  return mean ? std::atof(mean->c_str()) : 1.0;
}

// %k is the number of distinct colours; a failed run gives 0.
long ImageColours(const std::string& png, const std::string& crop) {
  std::vector<std::string> argv = {"convert", png};
  if (!crop.empty()) argv.insert(argv.end(), {"-crop", crop, "+repage"});
  argv.insert(argv.end(), {"-format", "%k", "info:"});
  return std::atol(Capture(argv).value_or("0").c_str());
}

bool LocalStorageHolds(const std::string& home, const std::string& text) {
  // WebKit keeps local storage in SQLite files (with their write-ahead log),
  // values as UTF-16 in little-endian order
  std::string wide;
  // Each byte is followed by a zero byte, which matches UTF-16LE only for ASCII text. Example:
  // "ab" becomes 'a', 0, 'b', 0.
  for (char c : text) wide += {c, '\0'};
  std::error_code ec;
  // With the error_code overload, a missing directory yields no entries instead of throwing.
  for (const auto& app : std::filesystem::directory_iterator(home + "/data", ec)) {
    for (const auto& file : std::filesystem::directory_iterator(app.path() / "localstorage", ec)) {
      std::ifstream in(file.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(wide) != std::string::npos) return true;
    }
  }
  return false;
}

std::vector<std::pair<pid_t, std::string>> Descendants(pid_t root) {
  std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid -> (parent, comm)
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name sits in parentheses and may itself hold ')', so the last ')' ends it; the state and
    // parent id follow ") ".
    std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    if (state == 'Z') continue;
    procs[std::stoi(name)] = {parent, line.substr(open + 1, close - open - 1)};
  }
  std::vector<std::pair<pid_t, std::string>> out;
  std::vector<pid_t> frontier = {root};
  while (!frontier.empty()) {
    pid_t p = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, info] : procs) {
      if (info.first != p) continue;
      out.emplace_back(pid, info.second);
      frontier.push_back(pid);
    }
  }
  return out;
}

namespace {

// The KiB figure of the first line of /proc/PID/FILE that starts with `key`.
long ProcKiB(pid_t pid, const char* file, std::string_view key) {
  // Gives 0 when the file cannot be read or no line starts with `key`, as happens once the process
  // has gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

}  // namespace

long ResidentKiB(pid_t pid) { return ProcKiB(pid, "status", "VmRSS:"); }

long ProportionalKiB(pid_t pid) { return ProcKiB(pid, "smaps_rollup", "Pss:"); }

long PrivateKiB(pid_t pid) {
  return ProcKiB(pid, "smaps_rollup", "Private_Clean:") + ProcKiB(pid, "smaps_rollup", "Private_Dirty:");
}

// Works out a proportional size that counts sharing only among `pids`. Anonymous mappings add the
// kernel's own Pss. File-backed mappings have their resident frames read from pagemap, and each
// frame counts 1 / (the number of times it appears across the list). Example: with 4 KiB pages, a
// frame mapped by two listed processes gives each 2 KiB. The result is empty if any pagemap cannot
// be opened.
std::map<pid_t, long> PssAmongKiB(const std::vector<pid_t>& pids) {
  // In a pagemap entry, bit 63 marks a present page and bits 0 to 54 hold the frame number. Frames
  // read as 0, as the kernel reports them to readers without privilege, are skipped.
  constexpr std::uint64_t kPresent = 1ULL << 63, kPfnMask = (1ULL << 55) - 1;
  const long page = sysconf(_SC_PAGESIZE);
  std::map<pid_t, std::vector<std::uint64_t>> frames;  // resident frames of files each process maps
  std::map<pid_t, long> kib;                           // and its anonymous memory, which no other program shares
  for (pid_t pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid);
    int fd = open((dir + "/pagemap").c_str(), O_RDONLY);
    if (fd < 0) return {};
    std::ifstream smaps(dir + "/smaps");
    std::string line;
    unsigned long long start = 0, end = 0;
    bool file = false;
    std::vector<std::uint64_t> entries;
    kib[pid] = 0;
    while (std::getline(smaps, line)) {
      // A mapping header starts "start-end " with the '-' before the first space. It is
      // file-backed when it names a path (" /"), while names such as [heap] count as anonymous.
      if (std::sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2 && line.find('-') < line.find(' ')) {
        const std::size_t slash = line.find(" /");
        file = slash != std::string::npos;
        continue;
      }
      long value = 0;
      if (!file) {
        if (std::sscanf(line.c_str(), "Pss: %ld kB", &value) == 1) kib[pid] += value;
        continue;
      }
      // A mapping with no resident pages is not looked up in pagemap.
      if (std::sscanf(line.c_str(), "Rss: %ld kB", &value) != 1 || value == 0) continue;
      entries.resize((end - start) / page);
      // pagemap has one 8-byte entry per virtual page, so the mapping's entries start at start /
      // page * 8. A short read is handled through got / 8.
      const ssize_t got = pread(fd, entries.data(), entries.size() * 8, static_cast<off_t>(start / page * 8));
      for (std::size_t i = 0; got > 0 && i < static_cast<std::size_t>(got) / 8; ++i) {
        if ((entries[i] & kPresent) && (entries[i] & kPfnMask) != 0) frames[pid].push_back(entries[i] & kPfnMask);
      }
    }
    close(fd);
  }
  std::unordered_map<std::uint64_t, int> mappings;
  for (const auto& [pid, list] : frames) {
    for (std::uint64_t f : list) ++mappings[f];
  }
  for (const auto& [pid, list] : frames) {
    double sum = 0;
    for (std::uint64_t f : list) sum += 1.0 / mappings[f];
    // The page fractions are summed first, then turned into KiB and rounded once per process.
    kib[pid] += std::lround(sum * double(page) / 1024.0);
  }
  return kib;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Advancing by one counts overlapping matches. Example: "aa" occurs 3 times in "aaaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace kivo::testing
