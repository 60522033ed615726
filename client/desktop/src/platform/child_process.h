// The child-process facility: starts a declared program that lies next to
// the running executable, with its standard input, output and error piped,
// and reports what it does as a sequence of events (output lines, error-output
// lines, read errors, and exactly one end-of-process event, always last),
// either to a handler on the facility's own thread or as a queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/desktop/src/platform/channel.h"
#include "client/desktop/src/platform/result.h"

namespace desktop::platform {

struct ChildEvent {
  enum class Kind { kStdout, kStderr, kError, kTerminated };
  Kind kind;
  // kStdout, kStderr: one line, with its line feed when it had one (the last
  // line before the end may lack it); a line longer than 256 MiB is dropped
  // and a kError says so in its place. kError: the facility's error text.
  std::string text;
  // kTerminated: the exit status, or -1 when a signal ended the process.
  int exit_code = 0;
  // kTerminated: the signal that ended the process, or 0.
  int signal = 0;
};

using ChildEventQueue = Channel<ChildEvent>::Receiver;

// Takes one child's events in order, one call at a time, on the thread that
// reads the child's pipes; while a call runs, further output waits in them.
using ChildEventHandler = std::function<void(ChildEvent)>;

// The handle of a started child: its process id and the writable end of its
// standard input. Destroying the handle closes that pipe; the process is not
// killed (a sidecar ends by itself when its input closes).
class Child {
 public:
  Child(int pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Writes all of `bytes` to the child's standard input, continuing after
  // interrupted and partial writes.
  Status Write(std::span<const std::uint8_t> bytes);
  int pid() const { return pid_; }

 private:
  int pid_;
  int stdin_fd_;
};

struct SpawnedChild {
  std::unique_ptr<Child> child;
  ChildEventQueue events;
};

class ChildProcesses {
 public:
  // `declared`: the programs that may be started, as declared in the
  // application settings ("binaries/kivo-bridge"); a program is resolved by
  // its file name in `program_dir`, the folder of the running executable
  // unless a test says otherwise. Makes writes to a child that has gone fail
  // with EPIPE instead of ending the program (SIGPIPE is ignored).
  explicit ChildProcesses(std::vector<std::string> declared, std::filesystem::path program_dir = {});

  // The path of the declared program named `name` ("kivo-bridge"); fails for
  // a name that is not declared.
  Result<std::filesystem::path> ResolveSidecar(std::string_view name) const;

  // Starts `program` without arguments, inheriting environment and working
  // directory, with all three standard streams piped; its events go to
  // `on_event`.
  Result<std::unique_ptr<Child>> Spawn(const std::filesystem::path& program, ChildEventHandler on_event) const;
  // The same, with the events queued for the caller.
  Result<SpawnedChild> Spawn(const std::filesystem::path& program) const;

 private:
  std::vector<std::string> declared_;
  std::filesystem::path program_dir_;
};

// The folder that holds the running executable, or empty when unknown.
std::filesystem::path ExecutableDir();

}  // namespace desktop::platform
