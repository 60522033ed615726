// Runs a helper program shipped beside our own executable (the sidecar) with
// pipes on its standard input, output and error,
// and reports what it does as a sequence of events (output lines, error-output
// lines, read errors, and exactly one end-of-process event, always last),
// either to a handler on the facility's own thread or as a queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/common/fd/fd.h"
#include "client/desktop/src/platform/thread_queue.h"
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

using ChildEventQueue = ThreadQueue<ChildEvent>::Receiver;

// A descriptor of its own for a child's standard input, which stays valid
// when the child's handle goes: a thread can wait for room in the pipe
// without holding what guards the handle.
class InputWatch {
 public:
  explicit InputWatch(kivo::fd::UniqueFd fd) : fd_(std::move(fd)) {}
  InputWatch(InputWatch&&) noexcept = default;
  InputWatch& operator=(InputWatch&&) = delete;

  // Waits until the pipe has room (or has failed, which the next write
  // reports); false when `deadline` passes first.
  bool Wait(std::chrono::steady_clock::time_point deadline) const;

 private:
  kivo::fd::UniqueFd fd_;
};

// Takes one child's events in order, one call at a time, on the thread that
// reads the child's pipes; while a call runs, further output waits in them.
using ChildEventHandler = std::function<void(ChildEvent)>;

// The handle of a started child: its process id and the writable end of its
// standard input. Destroying the handle closes that pipe; the process is not
// killed (a sidecar ends by itself when its input closes).
//
// Bytes reach the child in the order of the calls, and a piece that TryWrite
// started is always finished before anything else is written, so lines given
// whole to these calls reach the child whole. Not safe for use by several
// threads at once; the owner locks.
class Child {
 public:
  // Makes `stdin_fd` non-blocking; Write still waits for room itself.
  Child(int pid, kivo::fd::UniqueFd stdin_fd);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes all of `bytes` to the child's standard input, waiting while the
  // pipe is full and continuing after interrupted and partial writes.
  Status Write(std::span<const std::uint8_t> bytes);

  // Writes `bytes` only if the pipe takes some of them at once: kFull when it
  // takes none (nothing of `bytes` is written, and the rest of an earlier
  // piece may still be pending), kWritten otherwise. Whatever the pipe had no
  // room for is kept and written first by the next TryWrite or Write.
  enum class Try { kWritten, kFull };
  Result<Try> TryWrite(std::span<const std::uint8_t> bytes);

  // A watch on this child's standard input (see InputWatch).
  InputWatch Watch() const;
  int pid() const { return pid_; }

 private:
  // Writes what the pipe takes at once: the count, 0 when it is full.
  Result<std::size_t> WriteNow(std::span<const std::uint8_t> bytes);

  int pid_;
  kivo::fd::UniqueFd stdin_fd_;
  std::vector<std::uint8_t> unwritten_;  // the rest of a piece TryWrite started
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
std::filesystem::path executable_dir();

}  // namespace desktop::platform
