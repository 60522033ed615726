// kivo-bridge (or any line-speaking program) as a child process with its
// three standard streams piped, for tests that drive it only through its
// stdin and stdout lines.
//
// Every wait has a time limit; nothing here blocks forever. Set-up failures
// throw std::runtime_error; waits report a miss by an empty optional. The
// destructor closes stdin, gives the program a moment to end and then kills
// it, and reaps it in every case.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/common/fd/fd.h"

namespace kivo::testing {

using Json = nlohmann::json;
using std::chrono::milliseconds;

inline constexpr milliseconds kDefaultWait{10000};

// One line of standard output: its bytes without the line feed, and the
// JSON value they hold (discarded when the line is not JSON).
struct OutputLine {
  std::string text;
  Json json;
  std::chrono::steady_clock::time_point at;

  bool IsEvent(std::string_view event) const;
  bool IsResponse(std::int64_t id) const;
  // The "state" of a "state_change" event; a missing member counts as 0.
  std::optional<int> State() const;
};

using LinePredicate = std::function<bool(const OutputLine&)>;

class BridgeProcess {
 public:
  // Starts `path` without arguments. `env` entries are added to (or replace
  // those of) this process's environment.
  explicit BridgeProcess(const std::string& path, const std::map<std::string, std::string>& env = {});
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;
  ~BridgeProcess();

  pid_t pid() const { return pid_; }

  // Writes `line` and a line feed. False when standard input is closed or the
  // write fails (the program has gone).
  bool Send(std::string_view line);
  bool SendJson(const Json& request) { return Send(request.dump()); }
  // Writes bytes exactly as given (no line feed added).
  bool SendRaw(std::string_view bytes);
  // Sends `request` (which must carry an "id") and waits for the response
  // line with that id. The read position then stands where the request was
  // written, not past the reply: what the request causes may come before
  // its reply (a connect's state changes, a join's users_update), and a
  // wait begun after the reply must still find it. The reply itself is
  // taken, so no later wait returns it again.
  std::optional<OutputLine> Request(const Json& request, milliseconds limit = kDefaultWait);

  // Waits for the first line after the read position that matches `pred`
  // (lines already taken by a wait are passed over), and moves the read
  // position past it; so consecutive waits prove order.
  std::optional<OutputLine> WaitFor(const LinePredicate& pred, milliseconds limit = kDefaultWait);
  std::optional<OutputLine> WaitForEvent(std::string_view event, milliseconds limit = kDefaultWait);
  std::optional<OutputLine> WaitForState(int state, milliseconds limit = kDefaultWait);
  std::optional<OutputLine> WaitForResponse(std::int64_t id, milliseconds limit = kDefaultWait);
  // Moves the read position to the end of what has arrived so far.
  void Skip();
  // Lets `quiet` pass and returns the lines that arrived in it.
  std::vector<OutputLine> Collect(milliseconds quiet);

  // Every stdout line so far, and the lines after the read position.
  std::vector<OutputLine> Lines() const;
  std::vector<OutputLine> Unread() const;
  // Every standard error line so far.
  std::vector<std::string> StderrLines() const;
  // Waits for a standard error line that contains `needle` (from the start).
  std::optional<std::string> WaitForStderr(std::string_view needle, milliseconds limit = kDefaultWait);
  // True once standard output has ended.
  bool StdoutClosed() const;

  void CloseStdin();
  // Waits for the program to end: its exit status, or 128 + the signal
  // number when a signal ended it; empty when it is still running.
  std::optional<int> WaitExit(milliseconds limit = kDefaultWait);
  // SIGKILL and reap.
  void Kill();

  // Everything seen, stdout then stderr, for failure messages.
  std::string Transcript() const;

 private:
  void ReadLoop(fd::UniqueFd fd, bool is_stdout);
  // The first line from `from` on that matches and is not taken, waiting up
  // to `limit`; it is taken. Its index, or nullopt. Needs mu_ held.
  std::optional<std::size_t> Find(std::unique_lock<std::mutex>& lock, std::size_t from, const LinePredicate& pred,
                                  milliseconds limit);

  pid_t pid_ = -1;
  fd::UniqueFd stdin_;  // non-blocking, so that every write has a time limit
  std::optional<int> exit_status_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<OutputLine> out_;
  std::vector<bool> taken_;  // beside out_: returned by a wait
  std::vector<std::string> err_;
  std::size_t read_pos_ = 0;
  bool out_closed_ = false;
  bool err_closed_ = false;

  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace kivo::testing
