// Prints figures of the desktop program under Xvfb (nothing is asserted):
// the time from start to the page's first paint, and the resident memory of
// the program plus its web processes, idle and while connected to murmurd
// with audio running (PulseAudio virtual devices, a tone on the microphone).
//
//   desktop_figures [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "client/testing/desktop_fixture.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/pulse_fixture.h"

namespace kt = kivo::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long Colours(const std::string& png) {
  return std::atol(kt::Capture({"identify", "-format", "%k", png}).value_or("0").c_str());
}

// Milliseconds from the start of the program until its window shows more
// than a blank (polled as fast as screenshots allow, about every 40 ms).
double FirstPaint(const kt::XDisplay& display, const std::string& home) {
  auto start = Clock::now();
  kt::DesktopProcess desktop(display, KIVO_DESKTOP_PATH, home);
  auto window = desktop.WaitForWindow("KIVO", 30s);
  if (!window) return -1;
  std::string shot = home + "/paint.png";
  while (Clock::now() - start < 30s) {
    display.Run({"import", "-window", *window, shot});
    if (Colours(shot) > 16) return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  return -1;
}

// KiB resident in the program and all its descendants, and the per-process
// break-down.
long Resident(pid_t pid, std::string* detail) {
  long total = kt::ResidentKiB(pid);
  *detail = "desktop " + std::to_string(total);
  for (const auto& [child, name] : kt::Descendants(pid)) {
    long kib = kt::ResidentKiB(child);
    total += kib;
    *detail += ", " + name + " " + std::to_string(kib);
  }
  return total;
}

void Keys(const kt::XDisplay& d, std::vector<std::string> keys) {
  keys.insert(keys.begin(), {"xdotool", "key", "--delay", "60"});
  d.Run(keys);
}
void Type(const kt::XDisplay& d, const std::string& text) { d.Run({"xdotool", "type", "--delay", "40", text}); }

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  kt::TempDir dir("kivo-figures");
  kt::XDisplay display;

  std::vector<double> paints;
  for (int i = 0; i < runs; ++i) {
    double ms = FirstPaint(display, dir.File("paint" + std::to_string(i)));
    paints.push_back(ms);
    std::printf("first paint, run %d: %.0f ms\n", i + 1, ms);
  }
  std::sort(paints.begin(), paints.end());
  std::printf("first paint: median %.0f ms over %d runs (fresh profile each)\n", paints[paints.size() / 2], runs);

  kt::CertAuthority ca;
  kt::MurmurServer murmur(ca);
  murmur.Start();
  kt::PulseServer pulse;
  std::map<std::string, std::string> env = pulse.ClientEnv();
  env["SSL_CERT_FILE"] = murmur.ca_file();
  kt::DesktopProcess desktop(display, KIVO_DESKTOP_PATH, dir.File("user"), env);
  auto window = desktop.WaitForWindow("KIVO", 30s);
  if (!window) {
    std::printf("no window\n%s", desktop.Log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(5s);
  std::string detail;
  long idle = Resident(desktop.pid(), &detail);
  std::printf("resident, idle: %ld KiB (%s)\n", idle, detail.c_str());

  display.Run({"xdotool", "mousemove", "--window", *window, "5", "5", "click", "1"});
  Keys(display, {"Tab", "Tab", "Tab", "Tab", "Tab"});
  Type(display, "Local");
  Keys(display, {"Tab"});
  Type(display, "127.0.0.1");
  Keys(display, {"Tab", "ctrl+a"});
  Type(display, std::to_string(murmur.port()));
  Keys(display, {"Return"});
  std::this_thread::sleep_for(500ms);
  Keys(display, {"Tab", "Tab", "Return"});
  std::this_thread::sleep_for(500ms);
  Type(display, "figures");
  Keys(display, {"Return"});
  std::string tone = dir.File("tone.wav");
  kt::MakeTone(tone, 440, 12.0, 0.5);
  std::this_thread::sleep_for(3s);  // connected, lists fetched, audio started
  kt::PulsePlayer talk(pulse, tone);
  std::this_thread::sleep_for(8s);
  long connected = Resident(desktop.pid(), &detail);
  std::printf("resident, connected with audio running: %ld KiB (%s)\n", connected, detail.c_str());
  bool in = murmur.Log().find("figures(") != std::string::npos;
  std::printf("connected to murmurd: %s\n", in ? "yes" : "NO (figure above is not a connected one)");
  talk.Wait(10s);
  return 0;
}
