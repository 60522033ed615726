// Load driver for kivo-bridge: voice from the scripted server by UDP at
// 100 packets/s per talker, voice frames on stdin at 100/s, and a connected
// idle client. Prints CPU per second of kivo-bridge (user+sys from /proc),
// peak RSS, context switches and the event rate. Not a test: it asserts
// nothing.
//
//   bridge_load [seconds per scenario (default 10)] [--secure]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "client/desktopbridge/integration/suite.h"
#include "client/testing/proc_cpu.h"

namespace kivo::integration {
namespace {

// One reading of the bridge's counters; a scenario's figures are the difference between two
// Samples divided by the wall time between their `at` stamps.
struct Sample {
  double cpu_seconds = 0;    // user + system
  long switches = 0;         // voluntary + involuntary, all threads
  std::chrono::steady_clock::time_point at;
};

// Sums context switches over every thread in /proc/<pid>/task. Both the voluntary and nonvoluntary
// lines contain "ctxt_switches:", so each thread adds both. With `ec`, a missing task directory
// gives a count of zero instead of an exception.
Sample Read(pid_t pid) {
  Sample s;
  s.at = std::chrono::steady_clock::now();
  s.cpu_seconds = kivo::testing::ProcessCpuSeconds(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) s.switches += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return s;
}

long PeakRssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The line reads like "VmHWM:    1234 kB"; std::stol skips the spaces and stops at " kB",
    // giving 1234. Without such a line the result is -1, which Report prints as about -0.0 MB.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::size_t CountEvents(const BridgeProcess& bridge, const char* event) {
  std::size_t n = 0;
  // Counts only lines not yet consumed, so callers Skip() before a scenario to leave out earlier
  // output.
  for (const auto& l : bridge.Unread()) n += l.IsEvent(event);
  return n;
}

void Report(const char* name, const Sample& a, const Sample& b, double events, pid_t pid) {
  double wall = std::chrono::duration<double>(b.at - a.at).count();
  // For example, 0.5 CPU seconds over a 10 s wall gives 5.00 % of one core; events and switches
  // are likewise per wall second.
  std::printf("%-28s cpu %6.2f %% of one core   switches/s %8.1f   events/s %8.1f   peak RSS %6.1f MB\n", name,
              100.0 * (b.cpu_seconds - a.cpu_seconds) / wall, static_cast<double>(b.switches - a.switches) / wall,
              events / wall, static_cast<double>(PeakRssKb(pid)) / 1024.0);
  std::fflush(stdout);
}

int Run(int seconds, bool secure) {
  CertAuthority ca;
  ScriptedServer server(ca.IssueLocalhost());
  auto bridge = StartBridge(ca.ca_file());
  if (!bridge->SendJson(ConnectRequest(1, server.port(), "load")) || !server.WaitForClient()) {
    std::fprintf(stderr, "no connection: %s\n", server.last_tls_error().c_str());
    return 1;
  }
  HandshakeOptions options;
  options.crypt = secure ? CryptKeys::Secure() : CryptKeys::Legacy();
  // The scenarios start only once the session is up and a UDP ping has come from the bridge, so
  // the voice below is measured on a session that has already used UDP.
  if (!server.Handshake(options) || !bridge->WaitForState(3) ||
      !server.WaitForDatagram([](const Datagram& d) { return d.IsPing(); }, 10s)) {
    std::fprintf(stderr, "no session with UDP:\n%s", bridge->Transcript().c_str());
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  std::printf("kivo-bridge pid %d, %s voice cipher, %d s per scenario\n", bridge->pid(), secure ? "secure" : "legacy",
              seconds);
  const auto period = std::chrono::seconds(seconds);

  bridge->Skip();
  Sample a = Read(bridge->pid());
  std::this_thread::sleep_for(period);
  Sample b = Read(bridge->pid());
  // Collect(0ms) takes whatever lines arrived during the idle period; these count as its events.
  Report("connected, idle", a, b, static_cast<double>(bridge->Collect(0ms).size()), bridge->pid());

  const Bytes opus(50, 0x5A);  // about a 10 ms frame at 40 kbit/s
  std::int64_t seq = 0;
  for (int talkers : {1, 10, 50}) {
    bridge->Skip();
    a = Read(bridge->pid());
    auto next = std::chrono::steady_clock::now();
    // One tick per 10 ms for `period`, so 10 s gives 1000 ticks. Every talker sends on each tick
    // with the same sequence number, using sender ids from 100 upward.
    for (auto end = next + period; next < end; next += 10ms) {
      for (int t = 0; t < talkers; ++t) server.SendVoiceDatagram(static_cast<std::uint32_t>(100 + t), seq, opus);
      ++seq;
      std::this_thread::sleep_until(next);
    }
    // The CPU sample is taken before the 200 ms drain, but events are counted after it, so late
    // lines still count toward this scenario.
    b = Read(bridge->pid());
    std::this_thread::sleep_for(200ms);  // let the last lines arrive
    std::size_t events = CountEvents(*bridge, "voice_packet");
    char name[64];
    std::snprintf(name, sizeof name, "%d talkers x 100 pkt/s", talkers);
    Report(name, a, b, static_cast<double>(events), bridge->pid());
    // Sent is talkers × seconds × 100, matching the tick count above.
    std::printf("%-28s sent %lld, received %zu\n", "", static_cast<long long>(talkers) * seconds * 100, events);
  }

  const std::size_t before = server.Datagrams().size();
  const Json frame = SendVoice(opus);
  a = Read(bridge->pid());
  auto next = std::chrono::steady_clock::now();
  for (auto end = next + period; next < end; next += 10ms) {
    bridge->SendJson(frame);
    std::this_thread::sleep_until(next);
  }
  b = Read(bridge->pid());
  std::this_thread::sleep_for(200ms);
  // Counts every datagram the server received during this period, taken against the snapshot made
  // before it began.
  double sent = static_cast<double>(server.Datagrams().size() - before);
  Report("100 frames/s from stdin", a, b, sent, bridge->pid());
  std::printf("%-28s (events/s here: datagrams/s that reached the server)\n", "");

  bridge->CloseStdin();
  auto status = bridge->WaitExit(10s);
  // WaitExit gives no status if the program has not ended within 10 s; that case is printed as -1.
  std::printf("exit status %d\n", status ? *status : -1);
  return 0;
}

}  // namespace
}  // namespace kivo::integration

int main(int argc, char** argv) {
  int seconds = 10;
  bool secure = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--secure") == 0) {
      secure = true;
    } else {
      // Any argument other than --secure sets the length, and the last one given wins. A
      // non-number parses as 0 and is raised to 1.
      seconds = std::max(1, std::atoi(argv[i]));
    }
  }
  return kivo::integration::Run(seconds, secure);
}
