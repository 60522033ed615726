// Prints figures of the desktop program under Xvfb, all in one run (nothing
// is asserted):
// - the time from start to the page's first paint;
// - processor time, in % of one core, of the program, its WebKit web and
//   network processes and kivo-bridge, beside the PulseAudio daemon's own:
//   idle and not connected; connected to murmurd with audio running and
//   nobody talking; and with one person talking (a second kivo-bridge sends
//   a 440 Hz tone as Opus frames at 100 frames/s);
// - their proportional memory (PSS), idle and in the call;
// - the event path: milliseconds of processor time (all processes, above
//   idle) per "voice_packet" event at 1000 events/s into the window. For this
//   one the program's own host, page and bridge run in this process, fed by
//   the stand-in sidecar, and a script in the page checks that the page's
//   handler got every event, in order.
// - on its own (part "long", not in the default), a long call: the program
//   connected to murmurd with one person talking for SECONDS, and every
//   30 s each process's PSS and private memory, then how far each strayed
//   from its level at minute 2.
// - on its own (part "transmit"), the program in a call with its microphone
//   silent, in each transmit mode chosen in the Voice view by keyboard
//   (continuous, voice activity, push to talk not held): CPU per process as
//   above, and the voice packets a second that another client on murmurd
//   hears.
// PROGRAM, if given, is the desktop program measured in place of the one
// built beside this (a saved build, its kivo-bridge next to it), so that two
// builds can be compared; the event path always runs this program's own.
//
//   desktop_figures [SECONDS per phase, default 20] [FIRST-PAINT RUNS, default 3]
//                   [PARTS, default paint,call,events; or long, or transmit] [PROGRAM]
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/common/base64/base64.h"
#include "client/desktop/src/bridge/bridge.h"
#include "client/desktop/src/lib/run.h"
#include "client/desktop/src/platform/webview/host.h"
#include "client/desktop/src/voice/codec.h"
#include "client/desktop/src/voice/voice_state.h"
#include "client/testing/bridge_process.h"
#include "client/testing/desktop_fixture.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/proc_cpu.h"
#include "client/testing/pulse_fixture.h"
#include "client/testing/voice_listener.h"

namespace kt = kivo::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// The processes whose figures are printed, in this order.
const char* const kRoles[] = {"desktop", "web", "network", "sidecar"};

std::string Role(const std::string& comm) {
  if (comm.starts_with("WebKitWebProces")) return "web";
  if (comm.starts_with("WebKitNetwork")) return "network";
  if (comm == "kivo-bridge") return "sidecar";
  return "";  // anything else a test rig started (Xvfb, murmurd, ...)
}

// `root` (the program) and those of its descendants that have a role.
std::vector<std::pair<pid_t, std::string>> Processes(pid_t root) {
  std::vector<std::pair<pid_t, std::string>> out = {{root, "desktop"}};
  for (const auto& [pid, comm] : kt::Descendants(root)) {
    std::string role = Role(comm);
    if (!role.empty()) out.emplace_back(pid, role);
  }
  return out;
}

std::optional<double> CpuSeconds(pid_t pid) {
  try {
    return kt::ProcessCpuSeconds(pid);
  } catch (const std::exception&) {
    return std::nullopt;  // it has ended
  }
}

// Processor time per role from the moment of construction.
class CpuMeter {
 public:
  struct Usage {
    std::map<std::string, double> seconds;  // by role
    double pulse = 0;
    double wall = 0;
    double Total() const {
      double sum = 0;
      for (const auto& [role, s] : seconds) sum += s;
      return sum;
    }
    double Percent(double s) const { return wall > 0 ? 100.0 * s / wall : 0; }
  };

  CpuMeter(pid_t root, pid_t pulse) : pulse_(pulse), start_(Clock::now()) {
    for (const auto& [pid, role] : Processes(root)) {
      if (auto s = CpuSeconds(pid)) start_cpu_.push_back({pid, role, *s});
    }
    pulse_start_ = pulse_ > 0 ? CpuSeconds(pulse_).value_or(0) : 0;
  }

  Usage Read() const {
    Usage u;
    u.wall = std::chrono::duration<double>(Clock::now() - start_).count();
    for (const Entry& e : start_cpu_) {
      if (auto s = CpuSeconds(e.pid)) u.seconds[e.role] += *s - e.seconds;
    }
    if (pulse_ > 0) u.pulse = CpuSeconds(pulse_).value_or(pulse_start_) - pulse_start_;
    return u;
  }

 private:
  struct Entry {
    pid_t pid;
    std::string role;
    double seconds;
  };
  pid_t pulse_;
  Clock::time_point start_;
  std::vector<Entry> start_cpu_;
  double pulse_start_ = 0;
};

CpuMeter::Usage MeasureCpu(pid_t root, pid_t pulse, std::chrono::seconds length) {
  CpuMeter meter(root, pulse);
  std::this_thread::sleep_for(length);
  return meter.Read();
}

// Waits until `root` and its processes have settled after a change (a page
// load, a connect): a second in which they use less than 2 % of a core, or
// 20 s at most.
void Settle(pid_t root) {
  for (int i = 0; i < 20; ++i) {
    CpuMeter::Usage u = MeasureCpu(root, -1, std::chrono::seconds(1));
    if (u.Percent(u.Total()) < 2.0) return;
  }
}

void PrintCpuHeader() {
  std::printf("\n%-34s %8s %8s %8s %8s %8s   %s\n", "CPU, % of one core", "desktop", "web", "network", "sidecar",
              "ours", "pulseaudio");
}

void PrintCpu(const char* state, const CpuMeter::Usage& u, const char* goal) {
  std::printf("%-34s", state);
  for (const char* role : kRoles) {
    auto it = u.seconds.find(role);
    if (it == u.seconds.end()) std::printf(" %8s", "-");
    else std::printf(" %8.2f", u.Percent(it->second));
  }
  std::printf(" %8.2f   %8.2f   %s\n", u.Percent(u.Total()), u.Percent(u.pulse), goal);
  std::fflush(stdout);
}

// PSS in KiB by role: as the kernel counts it now, and as it would be with
// no other program running (other WebKit programs on a shared machine
// share, and so lower, the kernel's figure).
struct Memory {
  std::map<std::string, long> pss, alone;
};
// `sharers` (the audio server, say) are counted among the processes that
// divide the pages, but not shown.
Memory MemoryOf(pid_t root, std::vector<pid_t> sharers = {}) {
  Memory m;
  std::vector<pid_t>& pids = sharers;
  std::map<pid_t, std::string> roles;
  for (const auto& [pid, role] : Processes(root)) {
    m.pss[role] += kt::ProportionalKiB(pid);
    pids.push_back(pid);
    roles[pid] = role;
  }
  for (const auto& [pid, kib] : kt::PssAmongKiB(pids)) {
    if (roles.contains(pid)) m.alone[roles[pid]] += kib;
  }
  return m;
}

void PrintPss(const char* state, const std::map<std::string, long>& kib, const char* goal) {
  long total = 0;
  std::printf("%-34s", state);
  for (const char* role : kRoles) {
    auto it = kib.find(role);
    if (it == kib.end()) {
      std::printf(" %8s", "-");
      continue;
    }
    std::printf(" %8.1f", double(it->second) / 1024.0);
    total += it->second;
  }
  std::printf(" %8.1f   %s\n", double(total) / 1024.0, goal);
  std::fflush(stdout);
}

template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

long Colours(const std::string& png) {
  return std::atol(kt::Capture({"identify", "-format", "%k", png}).value_or("0").c_str());
}

// Milliseconds from the start of the program until its window shows more
// than a blank (polled as fast as screenshots allow, about every 40 ms).
double FirstPaint(const kt::XDisplay& display, const std::string& home, const std::string& program) {
  auto start = Clock::now();
  kt::DesktopProcess desktop(display, program, home);
  auto window = desktop.WaitForWindow("KIVO", 30s);
  if (!window) return -1;
  std::string shot = home + "/paint.png";
  while (Clock::now() - start < 30s) {
    display.Run({"import", "-window", *window, shot});
    if (Colours(shot) > 16) return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  return -1;
}

void Keys(const kt::XDisplay& d, std::vector<std::string> keys) {
  keys.insert(keys.begin(), {"xdotool", "key", "--delay", "60"});
  d.Run(keys);
}
void Type(const kt::XDisplay& d, const std::string& text) { d.Run({"xdotool", "type", "--delay", "40", text}); }

// One second of a 440 Hz tone (a whole number of periods, so it repeats
// without a seam) as 100 Opus frames, encoded as the voice engine does.
std::vector<std::string> ToneFrames() {
  auto encoder = desktop::voice::Encoder::Create();
  if (!encoder.ok()) throw std::runtime_error(encoder.error());
  opus_encoder_ctl(encoder.value().get(), OPUS_SET_BITRATE(40000));
  opus_encoder_ctl(encoder.value().get(), OPUS_SET_COMPLEXITY(10));
  std::vector<std::string> frames;
  std::vector<opus_int16> pcm(desktop::voice::kFrameSamples);
  std::uint8_t packet[4000];
  for (int f = 0; f < 100; ++f) {
    for (int i = 0; i < desktop::voice::kFrameSamples; ++i) {
      const double t = double(f * desktop::voice::kFrameSamples + i) / desktop::voice::kCodecRate;
      pcm[i] = static_cast<opus_int16>(0.3 * 32767 * std::sin(2 * M_PI * 440 * t));
    }
    int n = opus_encode(encoder.value().get(), pcm.data(), desktop::voice::kFrameSamples, packet, sizeof packet);
    if (n < 0) throw std::runtime_error(desktop::voice::opus_error_text("opus_encode", n));
    frames.push_back(kivo::base64::Encode(std::span<const std::uint8_t>(packet, static_cast<std::size_t>(n))));
  }
  return frames;
}

// A second user on the server who talks: kivo-bridge fed a tone at 100
// frames/s while it lives.
class Talker {
 public:
  explicit Talker(const kt::MurmurServer& murmur) : bridge_(KIVO_BRIDGE_PATH, {{"SSL_CERT_FILE", murmur.ca_file()}}) {
    bridge_.Request({{"cmd", "connect"}, {"id", 1}, {"host", "127.0.0.1"}, {"port", murmur.port()},
                     {"username", "talker"}, {"password", ""}});
    if (!bridge_.WaitForState(3, 15s)) throw std::runtime_error("the talker did not connect");
    sender_ = std::thread([this, frames = ToneFrames()] {
      auto due = Clock::now();
      for (std::size_t n = 0; !stop_; ++n) {
        std::this_thread::sleep_until(due += 10ms);
        bridge_.SendJson({{"cmd", "send_voice"}, {"opus_b64", frames[n % frames.size()]}});
      }
    });
  }
  ~Talker() {
    stop_ = true;
    sender_.join();
  }

 private:
  kt::BridgeProcess bridge_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

// murmurd, PulseAudio and `program` on `display`, with a home of its own
// under `dir`.
struct CallRig {
  CallRig(const kt::XDisplay& display, const kt::TempDir& dir, const std::string& program)
      : display(display), murmur(ca) {
    murmur.Start();
    std::map<std::string, std::string> env = pulse.ClientEnv();
    env["SSL_CERT_FILE"] = murmur.ca_file();
    desktop.emplace(display, program, dir.File("user"), env);
  }

  // Waits for the window and for the page to settle; false, with the log
  // printed, when no window shows.
  bool Shown() {
    auto shown = desktop->WaitForWindow("KIVO", 30s);
    if (!shown) {
      std::printf("no window\n%s", desktop->Log().c_str());
      return false;
    }
    window = *shown;
    Settle(desktop->pid());
    return true;
  }

  // Adds the server and connects to it through the page by keyboard, and
  // waits until audio runs both ways and the lists are drawn; false, with
  // the logs printed, when it does not get there.
  bool Connect() {
    display.Run({"xdotool", "mousemove", "--window", window, "5", "5", "click", "1"});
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
    auto streams = [&] {
      return !pulse.Pactl({"list", "short", "source-outputs"}).empty() &&
             !pulse.Pactl({"list", "short", "sink-inputs"}).empty();
    };
    if (!Eventually([&] { return murmur.Log().find("figures(") != std::string::npos && streams(); }, 30s)) {
      std::printf("did not connect with audio running\n%s%s", murmur.Log().c_str(), desktop->Log().c_str());
      return false;
    }
    std::this_thread::sleep_for(3s);  // the lists are drawn, the streams settle
    return true;
  }

  const kt::XDisplay& display;
  kt::CertAuthority ca;
  kt::MurmurServer murmur;
  kt::PulseServer pulse;
  std::optional<kt::DesktopProcess> desktop;
  std::string window;
};

// The program's CPU and memory in its three states, on the real program.
int Call(const kt::XDisplay& display, const kt::TempDir& dir, std::chrono::seconds length, const std::string& program) {
  CallRig rig(display, dir, program);
  if (!rig.Shown()) return 1;
  const pid_t pid = rig.desktop->pid();

  PrintCpuHeader();
  PrintCpu("idle, not connected", MeasureCpu(pid, rig.pulse.pid(), length), "");
  const Memory idle_memory = MemoryOf(pid);
  if (!rig.Connect()) return 1;

  PrintCpu("connected, nobody talking", MeasureCpu(pid, rig.pulse.pid(), length), "(goal: ours <= 3 %)");
  Memory call_memory;
  {
    Talker talker(rig.murmur);
    std::this_thread::sleep_for(3s);
    PrintCpu("connected, one person talking", MeasureCpu(pid, rig.pulse.pid(), length), "(goal: ours <= 6 %)");
    call_memory = MemoryOf(pid);
  }
  std::printf("\n%-34s %8s %8s %8s %8s %8s\n", "PSS, MB", "desktop", "web", "network", "sidecar", "ours");
  PrintPss("idle, page shown, not connected", idle_memory.pss, "(goal <= 160 MB)");
  PrintPss("in a call, one person talking", call_memory.pss, "(goal <= 180 MB)");
  std::printf("%-34s %8s %8s %8s %8s %8s\n", "PSS with no other program, MB", "desktop", "web", "network",
              "sidecar", "ours");
  PrintPss("idle, page shown, not connected", idle_memory.alone, "(goal <= 160 MB)");
  PrintPss("in a call, one person talking", call_memory.alone, "(goal <= 180 MB)");
  return 0;
}

// The program in a call with a silent microphone, in each transmit mode.
int Transmit(const kt::XDisplay& display, const kt::TempDir& dir, std::chrono::seconds length,
             const std::string& program) {
  CallRig rig(display, dir, program);
  if (!rig.Shown() || !rig.Connect()) return 1;
  const pid_t pid = rig.desktop->pid();
  // another client on the call, counting the voice packets it hears
  kt::VoiceListener counter(KIVO_BRIDGE_PATH, rig.murmur.port(), rig.murmur.ca_file(), "counter",
                            kt::VoiceListener::Keep::kCount);
  // The Voice view: its button is the second of the four; then past Push,
  // Accessibility, Mute and Deafen to the mode's list, where a letter picks
  // the mode that starts with it; then back to the Servers view, so that
  // the level meter does not run while measuring.
  display.Run({"xdotool", "mousemove", "--window", rig.window, "5", "5", "click", "1"});
  Keys(display, {"Tab"});
  PrintCpuHeader();
  const struct {
    const char* name;
    const char* letter;
  } modes[] = {{"silent mic, continuous", "c"},
               {"silent mic, voice activity", "v"},
               {"silent mic, push to talk (idle)", "p"},
               {"silent mic, continuous again", "c"}};
  for (const auto& mode : modes) {
    Keys(display, {"Tab", "Return", "Tab", "Tab", "Tab", "Tab", "Tab", mode.letter});
    Keys(display, {"shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "Return"});
    std::this_thread::sleep_for(2s);  // a burst in flight ends, the streams settle
    const std::size_t before = counter.Count();
    const auto started = Clock::now();
    const CpuMeter::Usage usage = MeasureCpu(pid, rig.pulse.pid(), length);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    PrintCpu(mode.name, usage, "");
    std::printf("%-34s %8.1f voice packets/s heard by another client\n", "", (counter.Count() - before) / seconds);
  }
  return 0;
}

double LoadAverage() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// A call of `length` with one person talking: every 30 s each process's
// PSS as the kernel counts it, the same with no other program running but
// the audio server (the first moves whenever another WebKit program on the
// machine starts or ends; this one does not, so it is the one to compare;
// the audio server's shared memory pool, of which the program touches a
// little more as a call goes on, is divided with the server as the kernel
// divides it) and its private memory; at the end how far each strayed from
// its level at minute 2.
int LongCall(const kt::XDisplay& display, const kt::TempDir& dir, std::chrono::seconds length,
             const std::string& program) {
  constexpr auto kStep = 30s;
  constexpr auto kReference = 120s;
  CallRig rig(display, dir, program);
  if (!rig.Shown() || !rig.Connect()) return 1;
  const pid_t pid = rig.desktop->pid();
  Talker talker(rig.murmur);
  std::printf("long call of %lld s with one person talking, %s\n", static_cast<long long>(length.count()),
              program.c_str());
  std::printf("MB: PSS / PSS with no other program but the audio server / private\n%5s", "min");
  for (const char* role : kRoles) std::printf("  %20s", role);
  std::printf("  %8s  %s\n", "ours", "load");
  struct Range {
    long low = 0, high = 0, reference = -1, farthest = 0;
    void Add(long kib, bool reference_point) {
      low = high == 0 ? kib : std::min(low, kib);
      high = std::max(high, kib);
      if (reference_point) reference = kib;
      if (reference >= 0) farthest = std::max(farthest, std::abs(kib - reference));
    }
  };
  std::map<std::string, Range> kernel, alone;  // by role
  const auto start = Clock::now();
  for (auto at = 0s; at <= length; at += kStep) {
    std::this_thread::sleep_until(start + at);
    if (!rig.desktop->running()) {
      std::printf("the program has ended\n%s", rig.desktop->Log().c_str());
      return 1;
    }
    const Memory m = MemoryOf(pid, {rig.pulse.pid()});
    std::map<std::string, long> priv;
    for (const auto& [p, role] : Processes(pid)) priv[role] += kt::PrivateKiB(p);
    long total = 0;
    std::printf("%5.1f", std::chrono::duration<double>(at).count() / 60);
    for (const char* role : kRoles) {
      if (!m.pss.contains(role)) {
        std::printf("  %20s", "-");
        continue;
      }
      const long pss = m.pss.at(role), own = m.alone.contains(role) ? m.alone.at(role) : 0;
      std::printf("  %6.1f /%6.1f /%5.1f", double(pss) / 1024, double(own) / 1024, double(priv[role]) / 1024);
      total += own;
      kernel[role].Add(pss, at == kReference);
      alone[role].Add(own, at == kReference);
    }
    std::printf("  %8.1f  %.2f\n", double(total) / 1024, LoadAverage());
    std::fflush(stdout);
  }
  auto rows = [](const char* title, std::map<std::string, Range>& ranges) {
    std::printf("\n%-30s %8s %8s %8s %8s\n", title, "desktop", "web", "network", "sidecar");
    auto row = [&](const char* what, long Range::*field, const char* goal) {
      std::printf("%-30s", what);
      for (const char* role : kRoles) {
        if (ranges.contains(role))
          std::printf(" %8.1f", double(ranges[role].*field) / 1024);
        else
          std::printf(" %8s", "-");
      }
      std::printf("   %s\n", goal);
    };
    row("lowest", &Range::low, "");
    row("highest", &Range::high, "");
    row("at minute 2", &Range::reference, "");
    row("farthest from it from then on", &Range::farthest, "(goal: web <= 15, desktop <= 5)");
  };
  rows("PSS over the call, MB", kernel);
  rows("PSS with no other program, MB", alone);  // but the audio server
  std::fflush(stdout);
  return 0;
}

// Watches the page's handlers from inside the page: it runs before the host's
// API script and wraps the listen of the object that script defines, so that
// every handler the page installs is counted. The page's handler gets each
// delivery unchanged; "figures_ready" is called once the page listens, and
// "figures_probe" with the count and order of the "voice_packet" events
// when "flood_done" arrives.
constexpr const char* kProbe = R"JS((() => {
  'use strict';
  const define = Object.defineProperty;
  const seen = { count: 0, next: 1, inOrder: true };
  const wrap = (api) => {
    const listen = (event, handler) => {
      const watched = (delivery) => {
        const p = delivery && delivery.payload;
        if (p && p.event === 'voice_packet') {
          if (p.sequence !== seen.next) seen.inOrder = false;
          seen.next = p.sequence + 1;
          seen.count += 1;
        }
        const result = handler(delivery);
        if (p && p.event === 'flood_done') {
          api.invoke('figures_probe', { count: seen.count, inOrder: seen.inOrder, last: seen.next - 1 });
        }
        return result;
      };
      const done = api.listen(event, watched);
      done.then(() => api.invoke('figures_ready', { event }));
      return done;
    };
    return Object.freeze({ ...api, listen });
  };
  Object.defineProperty = function (target, key, descriptor) {
    if (target === window && key === '__KIVO__') {
      Object.defineProperty = define;
      return define(target, key, { ...descriptor, value: wrap(descriptor.value) });
    }
    return define(target, key, descriptor);
  };
})();
)JS";

struct ProbeReport {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::optional<json> report;
};

// Milliseconds of processor time per "voice_packet" event at `rate` events/s
// into the program's window, with its host, page and bridge in this process.
int EventPath(const kt::XDisplay& display, const kt::TempDir& dir, std::chrono::seconds length, int rate) {
  const std::string home = dir.File("events");
  for (const char* sub : {"data", "cache", "config", "runtime", "bin"}) {
    std::filesystem::create_directories(home + "/" + sub);
  }
  std::filesystem::create_symlink(KIVO_FAKE_SIDECAR, home + "/bin/kivo-bridge");
  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  namespace webview = desktop::platform::webview;
  auto probe = std::make_shared<ProbeReport>();
  webview::Builder builder;
  builder.Register(webview::UrlOpenerFacility{});
  builder.Register(webview::ChildProcessFacility{home + "/bin"});
  const desktop::bridge::VoicePacketSink voice_sink = &desktop::voice::push_voice_packet;
  builder.Manage(std::make_shared<desktop::bridge::BridgeState>(voice_sink));
  builder.Manage(std::make_shared<desktop::voice::VoiceState>());
  builder.InvokeHandler([probe](desktop::platform::webview::Invocation* call) {
    if (call->name != "figures_ready" && call->name != "figures_probe") {
      return desktop::lib::page_command_handler(call);
    }
    {
      std::lock_guard lock(probe->mu);
      if (call->name == "figures_ready") probe->ready = true;
      else probe->report = std::get<json>(call->arguments);
    }
    probe->cv.notify_all();
    call->responder.Resolve(nullptr);
    return true;
  });
  builder.PageScript(kProbe);
  auto app = builder.Build(desktop::lib::make_app_context());
  if (!app.ok()) {
    std::printf("event path: %s\n", app.error().c_str());
    return 1;
  }
  int status = 1;
  std::thread measure([&, handle = app.value()->handle(), application = app.value().get()] {
    std::unique_lock lock(probe->mu);
    if (!probe->cv.wait_for(lock, 60s, [&] { return probe->ready; })) {
      std::printf("event path: the page never listened\n");
      application->Quit();
      return;
    }
    lock.unlock();
    Settle(getpid());
    CpuMeter::Usage idle = MeasureCpu(getpid(), -1, length);
    const long count = long(rate) * length.count();
    auto flood = desktop::bridge::bridge_request(handle, "flood", {{"count", count}, {"rate", rate}});
    CpuMeter meter(getpid(), -1);
    lock.lock();
    bool reported = flood.ok() && probe->cv.wait_for(lock, length + 60s, [&] { return probe->report.has_value(); });
    CpuMeter::Usage busy = meter.Read();
    if (!reported) {
      std::printf("event path: no report from the page (%s)\n", flood.ok() ? "" : flood.error().c_str());
      application->Quit();
      return;
    }
    const json report = *probe->report;
    lock.unlock();
    std::printf("\nevent path, %d \"voice_packet\" events/s into the window for %.1f s (%ld events):\n", rate,
                busy.wall, count);
    std::printf("  ms of CPU per event, above idle:");
    double total = 0;
    for (const char* role : kRoles) {
      double above = busy.seconds[role] - (idle.wall > 0 ? idle.seconds[role] / idle.wall : 0) * busy.wall;
      total += above;
      std::printf(" %s %.4f,", role == std::string("sidecar") ? "stand-in sidecar" : role, 1000 * above / count);
    }
    std::printf(" all %.4f (goal <= 0.05)\n", 1000 * total / count);
    std::printf("  CPU while flooded, %% of one core: all %.2f (idle %.2f)\n", busy.Percent(busy.Total()),
                idle.Percent(idle.Total()));
    const bool all = report.value("count", 0L) == count && report.value("last", 0L) == count;
    std::printf("  the page's handler got %ld of %ld events, %s\n", report.value("count", 0L), count,
                all && report.value("inOrder", false) ? "all, in order" : "NOT all in order");
    status = all && report.value("inOrder", false) ? 0 : 1;
    application->Quit();
  });
  (void)app.value()->Run();
  measure.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::max(1, std::atoi(argv[1])) : 20);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string parts = argc > 3 ? argv[3] : "paint,call,events";
  const std::string program = argc > 4 ? argv[4] : KIVO_DESKTOP_PATH;
  try {
    kt::TempDir dir("kivo-figures");
    kt::XDisplay display;
    if (parts == "long") return LongCall(display, dir, length, program);
    if (parts == "transmit") return Transmit(display, dir, length, program);
    int status = 0;
    if (parts.find("paint") != std::string::npos) {
      std::vector<double> paints;
      for (int i = 0; i < runs; ++i)
        paints.push_back(FirstPaint(display, dir.File("paint" + std::to_string(i)), program));
      std::sort(paints.begin(), paints.end());
      std::printf("first paint: median %.0f ms over %d runs (fresh profile each)\n", paints[paints.size() / 2], runs);
    }
    if (parts.find("call") != std::string::npos) status |= Call(display, dir, length, program);
    // last: it brings GTK up in this process
    if (parts.find("events") != std::string::npos) status |= EventPath(display, dir, length, 1000);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "desktop_figures: %s\n", e.what());
    return 1;
  }
}
