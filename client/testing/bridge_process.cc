// The piped child process and its line readers.
#include "client/testing/bridge_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kivo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Lines longer than this are cut, so a runaway writer cannot eat the test's
// memory; kivo-bridge's lines are far shorter.
constexpr std::size_t kMaxLine = 64 << 20;

// Copies this process's environment, leaving out each entry whose key `extra` names, then appends
// `extra`'s pairs, so an overridden key appears once. An entry without '=' counts its whole text
// as the key. Example: inherited PATH=/bin and HOME=/h with extra {HOME: /t} gives PATH=/bin,
// HOME=/t.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    if (extra.count(key) == 0) env.push_back(entry);
  }
  for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
  return env;
}

}  // namespace

bool OutputLine::IsEvent(std::string_view event) const {
  return json.is_object() && json.value("type", "") == "event" && json.value("event", "") == event;
}

// The id must be a JSON integer; a string "5" or a float 5.0 never matches 5.
bool OutputLine::IsResponse(std::int64_t id) const {
  if (!json.is_object() || json.value("type", "") != "response") return false;
  auto it = json.find("id");
  return it != json.end() && it->is_number_integer() && it->get<std::int64_t>() == id;
}

// Lines that are not state_change events give nullopt, which never equals a state in WaitForState.
std::optional<int> OutputLine::State() const {
  if (!IsEvent("state_change")) return std::nullopt;
  return json.value("state", 0);
}

BridgeProcess::BridgeProcess(const std::string& path, const std::map<std::string, std::string>& env) {
  // A write to a program that has ended must fail, not end the test.
  signal(SIGPIPE, SIG_IGN);
  // The child gets in_read as stdin and out_write and err_write as stdout and stderr, and this
  // process keeps the other ends. The first failing pipe skips the rest, and its errno goes into
  // the message.
  fd::UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  int e = fd::Pipe(&in_read, &in_write);
  if (e == 0) e = fd::Pipe(&out_read, &out_write);
  if (e == 0) e = fd::Pipe(&err_read, &err_write);
  if (e != 0) throw std::runtime_error(std::string("test rig: pipe: ") + std::strerror(e));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.Get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.Get(), 2);
  // envp points into env_strings' buffers, so the strings must live until posix_spawn returns;
  // arg0 is a copy so argv can hold a non-const char*.
  std::vector<std::string> env_strings = MergedEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The program's ends go at once, so that the reads see the end with it.
  in_read.Reset(), out_write.Reset(), err_write.Reset();
  // This throw comes before any reader thread exists, so no thread is left running against a
  // half-built object.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("test rig: cannot start " + path + ": " + std::strerror(rc));
  }
  // With stdin non-blocking, fd::WriteAll can bound each write by its limit instead of stalling on
  // a full pipe.
  fcntl(in_write.Get(), F_SETFL, fcntl(in_write.Get(), F_GETFL) | O_NONBLOCK);
  stdin_ = std::move(in_write);
  // The readers start last; each owns its read end and runs until the child's side closes.
  out_reader_ = std::thread([this, fd = std::move(out_read)]() mutable { ReadLoop(std::move(fd), true); });
  err_reader_ = std::thread([this, fd = std::move(err_read)]() mutable { ReadLoop(std::move(fd), false); });
}

// Closing stdin gives the program end of input; a program still running after 5 s is killed and
// reaped.
BridgeProcess::~BridgeProcess() {
  CloseStdin();
  if (!WaitExit(std::chrono::seconds(5))) Kill();
  // The readers end when the pipes close, which the program's end causes
  // (children it may have started are not ours to wait for).
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void BridgeProcess::ReadLoop(fd::UniqueFd fd, bool is_stdout) {
  std::string pending;
  char buf[65536];
  auto deliver = [&](std::string line) {
    std::lock_guard lock(mu_);
    if (is_stdout) {
      // Parsed without exceptions, so a line that is not JSON is kept with a null json; taken_
      // grows in step so its indices match out_.
      Json parsed = Json::parse(line, nullptr, false);
      out_.push_back(OutputLine{std::move(line), parsed.is_discarded() ? Json() : std::move(parsed), Clock::now()});
      taken_.push_back(false);
    } else {
      err_.push_back(std::move(line));
    }
    cv_.notify_all();
  };
  for (;;) {
    // EINTR retries the read; end of stream or any other error ends the loop.
    ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Delivers each complete line, leaving start just past the last line feed. Example: pending
    // "a\nbc" delivers "a" and keeps "bc" for the next read.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      deliver(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
    // A line that grows past kMaxLine without a line feed is delivered in pieces.
    if (pending.size() > kMaxLine) {
      deliver(pending);
      pending.clear();
    }
  }
  // A last line with no trailing line feed is still delivered.
  if (!pending.empty()) deliver(pending);
  fd.Reset();
  // Setting the closed flag lets Find and WaitForStderr stop early once no more lines can come.
  std::lock_guard lock(mu_);
  (is_stdout ? out_closed_ : err_closed_) = true;
  cv_.notify_all();
}

bool BridgeProcess::SendRaw(std::string_view bytes) {
  if (!stdin_.Valid()) return false;
  // Bounded: a program that stops reading fills the pipe, and a test must
  // notice that instead of hanging.
  return fd::WriteAll(stdin_.Get(), bytes, kDefaultWait) == 0;
}

bool BridgeProcess::Send(std::string_view line) {
  std::string with_newline(line);
  with_newline += '\n';
  return SendRaw(with_newline);
}

// The mark is read before the send, so every line the request causes has an index at or past it.
// at("id") throws when the id is missing. The reply is taken, and read_pos_ goes back to the mark
// so the lines before the reply stay unread.
std::optional<OutputLine> BridgeProcess::Request(const Json& request, milliseconds limit) {
  std::size_t mark;
  {
    std::lock_guard lock(mu_);
    mark = out_.size();
  }
  if (!SendJson(request)) return std::nullopt;
  const std::int64_t id = request.at("id").get<std::int64_t>();
  std::unique_lock lock(mu_);
  auto found = Find(
      lock, mark, [id](const OutputLine& l) { return l.IsResponse(id); }, limit);
  if (!found) return std::nullopt;
  read_pos_ = mark;
  return out_[*found];
}

// scanned carries over across wakeups, so each line is tested once. A timeout ends the wait only
// if nothing arrived since the last scan, and a closed stdout ends it once every line has been
// scanned.
std::optional<std::size_t> BridgeProcess::Find(std::unique_lock<std::mutex>& lock, std::size_t from,
                                               const LinePredicate& pred, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::size_t scanned = from;
  for (;;) {
    for (; scanned < out_.size(); ++scanned) {
      if (!taken_[scanned] && pred(out_[scanned])) {
        taken_[scanned] = true;
        return scanned;
      }
    }
    if (out_closed_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && scanned == out_.size()) {
      return std::nullopt;
    }
  }
}

// Unmatched lines between the old read position and the match are passed over for good, which is
// how consecutive waits prove order.
std::optional<OutputLine> BridgeProcess::WaitFor(const LinePredicate& pred, milliseconds limit) {
  std::unique_lock lock(mu_);
  auto found = Find(lock, read_pos_, pred, limit);
  if (!found) return std::nullopt;
  read_pos_ = *found + 1;
  return out_[*found];
}

std::optional<OutputLine> BridgeProcess::WaitForEvent(std::string_view event, milliseconds limit) {
  return WaitFor([event](const OutputLine& l) { return l.IsEvent(event); }, limit);
}

std::optional<OutputLine> BridgeProcess::WaitForState(int state, milliseconds limit) {
  return WaitFor([state](const OutputLine& l) { return l.State() == state; }, limit);
}

std::optional<OutputLine> BridgeProcess::WaitForResponse(std::int64_t id, milliseconds limit) {
  return WaitFor([id](const OutputLine& l) { return l.IsResponse(id); }, limit);
}

void BridgeProcess::Skip() {
  std::lock_guard lock(mu_);
  read_pos_ = out_.size();
}

// Sleeps without mu_ so the readers keep appending. It returns every untaken line after the read
// position, including lines from before the sleep.
std::vector<OutputLine> BridgeProcess::Collect(milliseconds quiet) {
  std::this_thread::sleep_for(quiet);
  std::lock_guard lock(mu_);
  std::vector<OutputLine> lines;
  for (std::size_t i = read_pos_; i < out_.size(); ++i) {
    if (!taken_[i]) lines.push_back(out_[i]);
  }
  read_pos_ = out_.size();
  return lines;
}

std::vector<OutputLine> BridgeProcess::Lines() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::vector<OutputLine> BridgeProcess::Unread() const {
  std::lock_guard lock(mu_);
  std::vector<OutputLine> lines;
  for (std::size_t i = read_pos_; i < out_.size(); ++i) {
    if (!taken_[i]) lines.push_back(out_[i]);
  }
  return lines;
}

std::vector<std::string> BridgeProcess::StderrLines() const {
  std::lock_guard lock(mu_);
  return err_;
}

// Scans from the first stderr line on each call and takes nothing, so one line can satisfy several
// calls.
std::optional<std::string> BridgeProcess::WaitForStderr(std::string_view needle, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::unique_lock lock(mu_);
  std::size_t scanned = 0;
  for (;;) {
    for (; scanned < err_.size(); ++scanned) {
      if (err_[scanned].find(needle) != std::string::npos) return err_[scanned];
    }
    if (err_closed_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && scanned == err_.size()) {
      return std::nullopt;
    }
  }
}

bool BridgeProcess::StdoutClosed() const {
  std::lock_guard lock(mu_);
  return out_closed_;
}

void BridgeProcess::CloseStdin() {
  stdin_.Reset();
}

// Polls waitpid every 10 ms and caches the status, so later calls answer at once. Example: SIGKILL
// gives 128 + 9 = 137. A waitpid error other than EINTR gives nullopt.
std::optional<int> BridgeProcess::WaitExit(milliseconds limit) {
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Does nothing before a start or after a reap, so a reaped pid is never signalled.
void BridgeProcess::Kill() {
  if (pid_ <= 0 || exit_status_) return;
  kill(pid_, SIGKILL);
  WaitExit(std::chrono::seconds(10));
}

std::string BridgeProcess::Transcript() const {
  std::lock_guard lock(mu_);
  std::string t = "--- stdout\n";
  for (const auto& l : out_) t += l.text + "\n";
  t += "--- stderr\n";
  for (const auto& l : err_) t += l + "\n";
  return t;
}

}  // namespace kivo::testing
