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
#include <map>
#include <optional>
#include <string>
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
// variables.
class DesktopProcess {
 public:
  DesktopProcess(const XDisplay& display, const std::string& program, const std::string& home,
                 const std::map<std::string, std::string>& env = {});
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

// Process ids of the living descendants of `pid`, with their program names
// (from /proc, the "comm" field).
std::vector<std::pair<pid_t, std::string>> Descendants(pid_t pid);

// Resident set size of `pid` in KiB (VmRSS), 0 when unknown.
long ResidentKiB(pid_t pid);

// Proportional set size of `pid` in KiB (the "Pss:" of /proc/PID/smaps_rollup:
// pages shared with other processes count in part), 0 when unknown.
long ProportionalKiB(pid_t pid);

// The PSS in KiB that each of `pids` would have if no other process were
// running: every resident page of a mapped file (libraries, shared memory)
// is divided among the mappings of these processes alone (from
// /proc/PID/pagemap, which needs root; empty when it cannot be read), and
// anonymous memory counts as the kernel counts it. Other programs that
// share a library with them (other WebKit programs, say) lower the kernel's
// PSS; they leave this figure alone.
std::map<pid_t, long> PssAmongKiB(const std::vector<pid_t>& pids);

}  // namespace kivo::testing
