/*
 * Runs a private pulseaudio daemon for audio tests and gives them tools around it. PulseServer
 * writes a config into its own TempDir and starts the daemon with a null sink "spk" and a source
 * "mic" fed from the null sink "micsrc". Clients reach it through ClientEnv, which points at the
 * daemon's socket; PulseChild, PulsePlayer and PulseRecorder start paplay and parec that way. pid_
 * is shared by every control method: Stop, Kill and failed launches set it to -1 so that no later
 * call signals a process already reaped. The free functions make and read sound files with sox and
 * espeak-ng, and compare recordings by envelope, lag and tone share.
 */
#include "client/testing/pulse_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "client/testing/proc_cpu.h"

// SpawnWith copies the inherited environment from here to build the child's own environment.
extern char** environ;

namespace kivo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The prefix lets a failure report say which fixture threw.
std::runtime_error Failure(const std::string& what) { return std::runtime_error("pulse fixture: " + what); }

// A file that cannot be opened reads as an empty string rather than throwing, so Log works even
// before the daemon has written anything.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The check after writing catches both a failed open and a failed write.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw Failure("cannot write " + path);
}

// Starts argv[0] (looked up on PATH) with `env` over this process's
// environment (an empty value removes the variable), standard output to `out_file` and standard error to
// `err_file` (both /dev/null when empty). With `own_group` it leads a
// process group of its own.
pid_t SpawnWith(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const std::string& out_file, const std::string& err_file, bool own_group = false) {
  // Inherited entries whose key appears in `env` are skipped, so an override replaces the variable
  // instead of adding a second copy. An empty value in `env` therefore removes it.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos && env.count(entry.substr(0, eq)) != 0) continue;
    env_strings.push_back(std::move(entry));
  }
  for (const auto& [key, value] : env) {
    if (!value.empty()) env_strings.push_back(key + "=" + value);  // empty: left out
  }
  // The pointers in envp and argp point into env_strings and args, which stay alive until
  // posix_spawnp returns. args is a copy because data() on it must give non-const chars.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so a child never reads the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = out_file.empty() ? "/dev/null" : out_file;
  const std::string err = err_file.empty() ? "/dev/null" : err_file;
  // Standard output is truncated on each start, but standard error is appended to. A Restart
  // therefore keeps the first daemon's log in pulseaudio.log.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    // A process group of 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  // posix_spawnp returns the error number itself instead of setting errno, hence strerror(rc).
  int rc = posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw Failure("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Waits up to `limit` for `pid`; its wait status, or nothing while it runs.
std::optional<int> Reap(pid_t pid, std::chrono::milliseconds limit) {
  // Polls with WNOHANG every 10 ms, so a limit of 0 checks once. If waitpid fails for a reason
  // other than EINTR, the result is -1 wrapped in the optional, which callers treat as ended.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// A pid of 0 or less does nothing, so this is safe to call after the pid was cleared. The final
// Reap after SIGKILL collects the child so it does not linger as a zombie.
void EndProcess(pid_t pid, int first_signal, std::chrono::milliseconds grace) noexcept {
  if (pid <= 0) return;
  kill(pid, first_signal);
  if (Reap(pid, grace)) return;
  kill(pid, SIGKILL);
  Reap(pid, 5s);
}

// A child still running after 30 s is killed, and the call reports -1. Ending by a signal also
// gives -1.
int RunWith(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out_file, const std::string& err_file) {
  pid_t pid = SpawnWith(argv, env, out_file, err_file);
  std::optional<int> status = Reap(pid, 30s);
  if (!status) {
    EndProcess(pid, SIGKILL, 1s);
    return -1;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Whether the process `pid` is stopped by a signal (state "T" in its stat
// line, after the parenthesised name).
bool IsStopped(pid_t pid) {
  // The name may contain ')' or spaces, so the search starts from the last ')'. In "1234
  // (pulseaudio) T 1 ...", close + 2 lands on 'T'. A vanished process reads as an empty string,
  // which counts as not stopped.
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

// Sends `signal` and waits until the daemon is stopped (or no longer is):
// kill returns before the signal has taken effect.
void SignalAndWait(pid_t pid, int signal, bool stopped) {
  // Polls every 1 ms for up to 5 s. A process that has gone counts as not stopped, so Resume
  // cannot tell it apart from one that continued.
  if (pid <= 0 || kill(pid, signal) != 0) throw Failure("cannot signal pulseaudio");
  const auto deadline = Clock::now() + 5s;
  while (IsStopped(pid) != stopped) {
    if (Clock::now() >= deadline) throw Failure("pulseaudio did not take the signal");
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace

// Builds the folders and config files first, because Launch points the daemon at all of them.
PulseServer::PulseServer(PulseOptions options, std::chrono::milliseconds timeout)
    : options_(options), dir_("kivo-pulse") {
  for (const char* sub : {"run", "state", "home", "config", "config/pulse"}) {
    std::filesystem::create_directories(dir_.File(sub));
  }
  chmod(dir_.File("run").c_str(), 0700);
  // Using the same default and alternate rate leaves the daemon a single configured rate. Every
  // device in daemon.pa is also given that rate.
  const std::string rate = std::to_string(options_.rate);
  WriteAll(dir_.File("config/pulse/daemon.conf"),
           "default-sample-rate = " + rate + "\nalternate-sample-rate = " + rate + "\n");
  // With autospawn off, a client using this config does not start a daemon of its own when the
  // socket is missing.
  WriteAll(dir_.File("client.conf"), "autospawn = no\n");
  // The defaults are set before the protocol is loaded, so that no client
  // (nor one that reconnects after a Restart) meets the daemon without them.
  const std::string tail = " rate=" + rate;
  // Audio played into "micsrc" reaches its monitor, which "mic" remaps to mic_channels. A recorder
  // of "mic" therefore hears what a test plays into "micsrc".
  WriteAll(dir_.File("daemon.pa"),
           "load-module module-null-sink sink_name=spk channels=" + std::to_string(options_.speaker_channels) + tail +
               " sink_properties=device.description=Speaker\n"
               "load-module module-null-sink sink_name=micsrc" +
               tail +
               " sink_properties=device.description=MicFeed\n"
               "load-module module-remap-source source_name=mic master=micsrc.monitor channels=" +
               std::to_string(options_.mic_channels) + tail +
               " source_properties=device.description=Mic\n"
               "set-default-source mic\n"
               "set-default-sink spk\n"
               "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
               dir_.File("run/native") + "\n");
  // If Launch throws here, the destructor never runs. That is why Launch stops the daemon itself
  // before throwing.
  Launch(timeout);
}

void PulseServer::Launch(std::chrono::milliseconds timeout) {
  // In a process group of its own, so that no signal to the test's group
  // reaches it (the kernel's SIGHUP and SIGCONT to an orphaned group with a
  // stopped member would end a Pause).
  const std::map<std::string, std::string> env = {
      {"HOME", dir_.File("home")},          {"XDG_CONFIG_HOME", dir_.File("config")},
      {"XDG_RUNTIME_DIR", dir_.File("run")}, {"PULSE_RUNTIME_PATH", dir_.File("run")},
      {"PULSE_STATE_PATH", dir_.File("state")}, {"PULSE_CLIENTCONFIG", dir_.File("client.conf")},
      {"DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}, {"PULSE_SERVER", ""}};
  // The empty values drop DISPLAY, DBUS_SESSION_BUS_ADDRESS and PULSE_SERVER from what the daemon
  // inherits, and the rest point its folders into dir_. Standard output goes nowhere and standard
  // error goes to pulseaudio.log.
  pid_ = SpawnWith(
      // The daemon stays while a suite goes a minute or more without a
      // stream (a window suite's steps before it connects); the fixture ends
      // it by its pid, and the long idle time still ends one a crash left.
      {"pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=1800", "--use-pid-file=no",
       // an audio server runs its device threads at real-time priority, as
       // desktops have them; without it, a loaded machine starves the
       // virtual devices and they drop stretches of audio
       "--realtime=yes", "--high-priority=yes", "--log-target=stderr", "-n", "--file=" + dir_.File("daemon.pa")},
      env, "", dir_.File("pulseaudio.log"), true);

  // Ready means the socket file exists and "pactl info" through ClientEnv exits with 0. Each pactl
  // try is itself bounded by RunWith's 30 s.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Reap(pid_, 0ms)) {
      // The daemon was just reaped, so its pid is cleared before throwing; otherwise a later Stop
      // could signal an unrelated process that reused the number.
      pid_ = -1;
      throw Failure("pulseaudio ended at start: " + Log());
    }
    struct stat st {};
    if (stat(dir_.File("run/native").c_str(), &st) == 0 &&
        RunWith({"pactl", "info"}, ClientEnv(), "", "") == 0) {
      break;
    }
    if (Clock::now() >= deadline) {
      // Stopping here keeps a daemon that never answered from outliving the failed constructor.
      Stop();
      throw Failure("pulseaudio did not answer: " + Log());
    }
    std::this_thread::sleep_for(50ms);
  }
}

PulseServer::~PulseServer() { Stop(); }

void PulseServer::Stop() noexcept {
  // A paused daemon keeps SIGTERM pending until it is continued. Without SIGCONT, every Stop after
  // a Pause would wait the full 5 s and end in SIGKILL.
  if (pid_ > 0) kill(pid_, SIGCONT);
  EndProcess(pid_, SIGTERM, 5s);
  pid_ = -1;
}

void PulseServer::Pause() const { SignalAndWait(pid_, SIGSTOP, true); }

void PulseServer::Resume() const { SignalAndWait(pid_, SIGCONT, false); }

// SIGKILL takes effect even on a stopped process, so no SIGCONT is needed first.
void PulseServer::Kill() noexcept {
  EndProcess(pid_, SIGKILL, 5s);
  pid_ = -1;
}

// The folder and config stay the same, so the socket path and ClientEnv are unchanged and clients
// can reconnect.
void PulseServer::Restart(std::chrono::milliseconds timeout) {
  Stop();
  Launch(timeout);
}

std::map<std::string, std::string> PulseServer::ClientEnv() const {
  return {{"PULSE_SERVER", "unix:" + dir_.File("run/native")}, {"PULSE_CLIENTCONFIG", dir_.File("client.conf")}};
}

// Overwrites existing values, so connections made later by this process go to this daemon.
void PulseServer::UseInThisProcess() const {
  for (const auto& [key, value] : ClientEnv()) setenv(key.c_str(), value.c_str(), 1);
}

// Standard error is opened for appending, so pactl.err is removed first to make a failure message
// hold only this run. pactl.out is truncated by SpawnWith.
std::string PulseServer::Pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = dir_.File("pactl.out");
  const std::string err = dir_.File("pactl.err");
  std::remove(err.c_str());
  if (RunWith(argv, ClientEnv(), out, err) != 0) throw Failure("pactl failed: " + ReadAll(err));
  return ReadAll(out);
}

// Adding a space to each line lets a needle ending in a space match arguments at the line's end.
// For example, "sink_name=spk " matches "... sink_name=spk" but not "sink_name=spk2". Only the
// first matching module is unloaded, by the index that comes before the first tab.
bool PulseServer::UnloadModuleWhere(const std::string& needle) const {
  std::istringstream lines(Pactl({"list", "short", "modules"}));
  std::string line;
  while (std::getline(lines, line)) {
    // index, tab, module name, tab, arguments
    if ((line + " ").find(needle) == std::string::npos) continue;
    Pactl({"unload-module", line.substr(0, line.find('\t'))});
    return true;
  }
  return false;
}

bool PulseServer::UnloadDevice(const std::string& name) const {
  // Tries sinks before sources. "mic" matches the remap module's "source_name=mic " but not
  // "sink_name=micsrc".
  return UnloadModuleWhere("sink_name=" + name + " ") || UnloadModuleWhere("source_name=" + name + " ");
}

// The tabs on both sides confine the match to the module-name column.
bool PulseServer::UnloadProtocol() const { return UnloadModuleWhere("\tmodule-native-protocol-unix\t"); }

// With pid 0, every block header counts: a line holding '#' that does not start with a tab or
// space. Otherwise the function counts the lines that carry that process id property.
int PulseServer::CountStreams(const std::string& kind, pid_t pid) const {
  // one block per stream, opened by a line such as "Source Output #12"
  std::istringstream lines(Pactl({"list", kind}));
  const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
  int count = 0;
  std::string line;
  while (std::getline(lines, line)) {
    if (pid == 0 ? line.find('#') != std::string::npos && line[0] != '\t' && line[0] != ' '
                 : line.find(owner) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

std::string PulseServer::Log() const { return ReadAll(dir_.File("pulseaudio.log")); }

// Needs a daemon that is running, because ProcessCpuSeconds throws when pid_ has no /proc entry.
double PulseServer::CpuSeconds() const { return ProcessCpuSeconds(pid_); }

// The child's standard error is discarded, and it stays in the test's process group.
PulseChild::PulseChild(const PulseServer& server, const std::vector<std::string>& argv,
                       const std::string& stdout_file)
    : pid_(SpawnWith(argv, server.ClientEnv(), stdout_file, "")) {}

PulseChild::~PulseChild() { Interrupt(); }

// The status is stored on the first reap, so later calls return the same answer without waiting. A
// timeout, a signal or a non-zero exit gives false.
bool PulseChild::Wait(std::chrono::milliseconds limit) {
  if (pid_ > 0) {
    std::optional<int> status = Reap(pid_, limit);
    if (!status) return false;
    status_ = *status;
    pid_ = -1;
  }
  return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

// SIGINT gets 2 s before SIGKILL.
void PulseChild::Interrupt() noexcept {
  EndProcess(pid_, SIGINT, 2s);
  pid_ = -1;
}

PulsePlayer::PulsePlayer(const PulseServer& server, const std::string& wav, const std::string& device)
    : child_(server, {"paplay", "--device=" + device, "--latency-msec=100", wav}, "") {}

// If no sample arrives within `limit`, the throw destroys child_, which interrupts parec.
PulseRecorder::PulseRecorder(const PulseServer& server, const std::string& source, std::uint32_t rate,
                             std::chrono::milliseconds limit)
    : dir_("kivo-parec"),
      file_(dir_.File("rec.raw")),
      child_(server,
             {"parec", "--device=" + source, "--raw", "--format=s16le", "--channels=1",
              "--rate=" + std::to_string(rate), "--latency-msec=100"},
             file_) {
  if (!WaitForSamples(1, limit)) throw Failure("parec recorded nothing from " + source);
}

// Each s16le mono sample is 2 bytes, so 3200 bytes count as 1600 samples, which is 0.1 s at 16000
// Hz. A missing file counts as 0.
std::size_t PulseRecorder::Recorded() const {
  std::error_code error;
  const auto bytes = std::filesystem::file_size(file_, error);
  return error ? 0 : bytes / 2;
}

// Polls the file size every 5 ms.
bool PulseRecorder::WaitForSamples(std::size_t samples, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  while (Recorded() < samples) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The child is interrupted and reaped before reading, so the file no longer grows.
std::vector<std::int16_t> PulseRecorder::Stop() {
  child_.Interrupt();
  return Snapshot();
}

// Can be called while parec still writes; an odd trailing byte is dropped. memcpy takes the bytes
// as host-order int16.
std::vector<std::int16_t> PulseRecorder::Snapshot() const {
  const std::string bytes = ReadAll(file_);
  std::vector<std::int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// sox synthesises from its null input (-n) a mono 16-bit sine, scaled by `amplitude` through vol.
void MakeTone(const std::string& path, double frequency, double seconds, double amplitude, std::uint32_t rate) {
  if (RunWith({"sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", path, "synth",
               std::to_string(seconds), "sine", std::to_string(frequency), "vol", std::to_string(amplitude)},
              {}, "", "") != 0) {
    throw Failure("sox could not make a tone");
  }
}

// Trimming `seconds` from sox's null input gives that much silence.
void MakeSilence(const std::string& path, double seconds, std::uint32_t rate) {
  if (RunWith({"sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", path, "trim", "0",
               std::to_string(seconds)},
              {}, "", "") != 0) {
    throw Failure("sox could not make silence");
  }
}

// espeak-ng writes at a rate of its own, so sox resamples to mono 16-bit at `rate`. The
// intermediate file is removed even when sox fails.
void MakeSpeech(const std::string& path, const std::string& text, std::uint32_t rate) {
  const std::string raw = path + ".espeak.wav";
  if (RunWith({"espeak-ng", "-w", raw, text}, {}, "", "") != 0) throw Failure("espeak-ng could not speak");
  const int rc = RunWith({"sox", raw, "-r", std::to_string(rate), "-c", "1", "-b", "16", path}, {}, "", "");
  std::remove(raw.c_str());
  if (rc != 0) throw Failure("sox could not convert speech");
}

// Any file sox can read is converted to raw mono 16-bit at `rate`, then loaded the same way
// Snapshot loads a recording.
std::vector<std::int16_t> ReadSamples(const std::string& path, std::uint32_t rate) {
  const std::string raw = path + ".raw";
  if (RunWith({"sox", path, "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-r", std::to_string(rate), raw},
              {}, "", "") != 0) {
    throw Failure("sox could not read " + path);
  }
  const std::string bytes = ReadAll(raw);
  std::remove(raw.c_str());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

void WriteWav(const std::string& path, const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  const std::string raw = path + ".raw";
  {
    std::ofstream out(raw, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  }
  const int rc = RunWith({"sox", "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-r", std::to_string(rate), raw,
                          path},
                         {}, "", "");
  std::remove(raw.c_str());
  if (rc != 0) throw Failure("sox could not write " + path);
}

// RMS of each whole window; a trailing partial window is dropped. For example, 16000 samples with
// a window of 160 give 100 values.
std::vector<double> Envelope(const std::vector<std::int16_t>& samples, std::size_t window) {
  std::vector<double> out;
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    double sum = 0.0;
    for (std::size_t i = at; i < at + window; ++i) sum += double(samples[i]) * double(samples[i]);
    out.push_back(std::sqrt(sum / double(window)));
  }
  return out;
}

// Pearson correlation of a[i] against b[i + lag] over the pairs both vectors have. For a={1,2,3},
// b={0,1,2,3} and lag 1, n is 3 and every pair is equal, giving 1. Fewer than 2 pairs or a flat
// series give 0.
double Correlation(const std::vector<double>& a, const std::vector<double>& b, std::size_t lag) {
  if (lag >= b.size()) return 0.0;
  const std::size_t n = std::min(a.size(), b.size() - lag);
  if (n < 2) return 0.0;
  double ma = 0.0, mb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i + lag];
  }
  ma /= double(n);
  mb /= double(n);
  double sab = 0.0, saa = 0.0, sbb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double da = a[i] - ma, db = b[i + lag] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  if (saa <= 0.0 || sbb <= 0.0) return 0.0;
  return sab / std::sqrt(saa * sbb);
}

// Tries lags 0 through max_lag inclusive, shifting b against a. Because the comparison is strict,
// the smallest lag wins a tie, and best keeps BestLag's defaults unless some lag beats its
// correlation.
BestLag FindBestLag(const std::vector<double>& a, const std::vector<double>& b, std::size_t max_lag) {
  BestLag best;
  for (std::size_t lag = 0; lag <= max_lag; ++lag) {
    const double c = Correlation(a, b, lag);
    if (c > best.correlation) best = {lag, c};
  }
  return best;
}

// A single-frequency DFT: 2(re² + im²)/n² is the mean power of a sine at `frequency` with the
// found amplitude. Dividing by the mean power of all samples gives about 1 for a pure tone over
// whole cycles and near 0 where the tone is absent.
double ToneShare(const std::vector<std::int16_t>& samples, double frequency, double rate) {
  if (samples.empty()) return 0.0;
  double re = 0.0, im = 0.0, total = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double phase = 2.0 * std::numbers::pi * frequency * double(i) / rate;
    re += samples[i] * std::cos(phase);
    im += samples[i] * std::sin(phase);
    total += double(samples[i]) * double(samples[i]);
  }
  if (total <= 0.0) return 0.0;
  const double n = double(samples.size());
  const double tone_power = 2.0 * (re * re + im * im) / (n * n);
  return tone_power / (total / n);
}

}  // namespace kivo::testing
