/*
 * Starts a declared helper program through posix_spawn with its three standard streams piped,
 * gives the parent's end of standard input to a Child handle, and gives both output read ends to a
 * task passed to spawn_task. That task reads standard output on its own thread and standard error
 * on a second one, turns the bytes into line events through LineSplitter, serialises the handler
 * calls with a mutex, and sends the termination event only after both pipes have closed and
 * waitpid has reaped the process. Child keeps whatever a non-blocking TryWrite could not place and
 * writes it before anything newer. The queued Spawn wraps the handler Spawn and forwards each
 * event into a ThreadQueue.
 */
#include "client/desktop/src/platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "client/desktop/src/platform/internal/line_splitter.h"
#include "client/desktop/src/platform/tasks.h"

// The parent's own environment, passed unchanged to posix_spawn so the child inherits it.
extern char** environ;

namespace desktop::platform {
namespace {

// Produces text such as "pipe: Too many open files" from the caller's label and an errno value.
std::string errno_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Reads one output pipe until it closes, and closes it. Each wake-up of the
// blocking read is one system call, which matters at a line per voice packet.
void read_lines(kivo::fd::UniqueFd fd, internal::LineSplitter* lines, const ChildEventHandler& deliver) {
  char buf[65536];
  while (true) {
    ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      lines->Feed(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    // Only a real read error is reported. Both that and end of file then flush the splitter, which
    // hands out a last line that has no line feed (the test's "tail").
    if (n < 0) deliver(ChildEvent{ChildEvent::Kind::kError, errno_text("could not read child output", errno)});
    lines->Flush();
    break;
  }
}

// Reads both output pipes until they close (standard error on a thread of
// its own; the handler still gets one event at a time), then reaps the
// process; the end-of-process event is the last one sent.
void watch_child(int pid, kivo::fd::UniqueFd out_fd, kivo::fd::UniqueFd err_fd, const ChildEventHandler& handler) {
  // This mutex lives on this function's stack and the standard-error thread reaches it by
  // reference. That is sound only because err_reader is joined before the function returns.
  std::mutex one_at_a_time;
  const ChildEventHandler deliver = [&](ChildEvent event) {
    std::lock_guard lock(one_at_a_time);
    handler(std::move(event));
  };
  internal::LineSplitter out_lines(ChildEvent::Kind::kStdout, "standard output", &deliver);
  internal::LineSplitter err_lines(ChildEvent::Kind::kStderr, "standard error", &deliver);
  std::thread err_reader([&] { read_lines(std::move(err_fd), &err_lines, deliver); });
  read_lines(std::move(out_fd), &out_lines, deliver);
  // The join comes before waitpid so that every standard-error event is delivered before
  // kTerminated.
  err_reader.join();
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // If waitpid fails, status keeps its initial 0, so the end event that follows reports exit code
  // 0.
  if (r < 0) {
    deliver(ChildEvent{ChildEvent::Kind::kError, errno_text("could not wait for child", errno)});
  }
  ChildEvent end{ChildEvent::Kind::kTerminated, {}};
  if (WIFSIGNALED(status)) {
    end.exit_code = -1;
    end.signal = WTERMSIG(status);
  } else {
    end.exit_code = WEXITSTATUS(status);
  }
  deliver(std::move(end));
}

}  // namespace

// The remaining time is recomputed on every round, so an interrupted poll cannot stretch the
// deadline. It is rounded up: 0.4 ms left waits 1 ms instead of giving up at once. It is capped at
// 2^30 ms so it fits poll's int. POLLERR and POLLHUP also make r positive, so a failed pipe
// returns true.
bool InputWatch::Wait(std::chrono::steady_clock::time_point deadline) const {
  pollfd p{fd_.Get(), POLLOUT, 0};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int r = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

Child::Child(int pid, kivo::fd::UniqueFd stdin_fd) : pid_(pid), stdin_fd_(std::move(stdin_fd)) {
  // Sets O_NONBLOCK on the pipe's flags so that WriteNow returns at once when the pipe is full.
  fcntl(stdin_fd_.Get(), F_SETFL, fcntl(stdin_fd_.Get(), F_GETFL) | O_NONBLOCK);
}

Result<std::size_t> Child::WriteNow(std::span<const std::uint8_t> bytes) {
  for (;;) {
    ssize_t n = write(stdin_fd_.Get(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A full pipe is not an error: the result is 0 bytes, and callers read that as "no room".
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return Fail(std::strerror(errno));
  }
}

Status Child::Write(std::span<const std::uint8_t> bytes) {
  // The pending rest is taken out first and written before `bytes`, which keeps the order of
  // calls. unwritten_ is already empty even if this write then fails.
  std::vector<std::uint8_t> unwritten = std::exchange(unwritten_, {});
  if (int err = kivo::fd::WriteAll(stdin_fd_.Get(), unwritten); err != 0) return Fail(std::strerror(err));
  if (int err = kivo::fd::WriteAll(stdin_fd_.Get(), bytes); err != 0) return Fail(std::strerror(err));
  return Ok();
}

// Example: the pipe has 8192 bytes free and `bytes` is 20001 long. WriteNow returns 8192, the
// other 11809 bytes go to unwritten_, and the result is kWritten. The next call retries those
// 11809 bytes first and returns kFull, without touching its own bytes, while any of them remain.
Result<Child::Try> Child::TryWrite(std::span<const std::uint8_t> bytes) {
  if (!unwritten_.empty()) {
    auto n = WriteNow(unwritten_);
    if (!n.ok()) return Fail(n.error());
    unwritten_.erase(unwritten_.begin(), unwritten_.begin() + static_cast<std::ptrdiff_t>(n.value()));
    if (!unwritten_.empty()) return Try::kFull;
  }
  if (bytes.empty()) return Try::kWritten;
  auto n = WriteNow(bytes);
  if (!n.ok()) return Fail(n.error());
  // A result of 0 means nothing of `bytes` went in, so the caller can offer the same piece again
  // whole.
  if (n.value() == 0) return Try::kFull;
  unwritten_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(n.value()), bytes.end());
  return Try::kWritten;
}

// The duplicate shares the pipe but has its own descriptor number, so closing stdin_fd_ with the
// handle does not invalidate it.
InputWatch Child::Watch() const { return InputWatch(kivo::fd::UniqueFd(fcntl(stdin_fd_.Get(), F_DUPFD_CLOEXEC, 0))); }

std::filesystem::path executable_dir() {
  std::error_code ec;
  // On Linux this link names the running executable. An error yields an empty path, which
  // ResolveSidecar reports.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

ChildProcesses::ChildProcesses(std::vector<std::string> declared, std::filesystem::path program_dir)
    : declared_(std::move(declared)),
      program_dir_(program_dir.empty() ? executable_dir() : std::move(program_dir)) {
  // Ignoring SIGPIPE affects the whole process, not just this object.
  std::signal(SIGPIPE, SIG_IGN);
}

Result<std::filesystem::path> ChildProcesses::ResolveSidecar(std::string_view name) const {
  for (const std::string& entry : declared_) {
    // Only the file-name part of a declared entry is compared, so "binaries/x" matches "x". The
    // directory part is ignored, and the result is program_dir_/name.
    if (std::filesystem::path(entry).filename() != name) continue;
    if (program_dir_.empty()) return Fail("the folder of the running executable is unknown");
    return program_dir_ / name;
  }
  return Fail("program " + std::string(name) + " is not declared");
}

Result<std::unique_ptr<Child>> ChildProcesses::Spawn(const std::filesystem::path& program,
                                                     ChildEventHandler on_event) const {
  kivo::fd::UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  // Each pipe is made only if the previous ones succeeded. On failure, the UniqueFds that were
  // filled close themselves.
  int e = kivo::fd::Pipe(&in_read, &in_write);
  if (e == 0) e = kivo::fd::Pipe(&out_read, &out_write);
  if (e == 0) e = kivo::fd::Pipe(&err_read, &err_write);
  if (e != 0) return Fail(errno_text("pipe", e));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.Get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.Get(), STDERR_FILENO);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno. A missing file therefore yields
  // the "No such file or directory" text.
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends go at once: the reads see the end only when the child's
  // own copies are the last ones.
  in_read.Reset(), out_write.Reset(), err_write.Reset();
  // On failure, in_write, out_read and err_read are closed by their destructors, so no descriptors
  // leak.
  if (rc != 0) return Fail(errno_text(path, rc));
  // The task takes the read ends over (a task must be copyable, a UniqueFd is not).
  spawn_task([pid, out_fd = out_read.Release(), err_fd = err_read.Release(), on_event = std::move(on_event)] {
    watch_child(pid, kivo::fd::UniqueFd(out_fd), kivo::fd::UniqueFd(err_fd), on_event);
  });
  return std::make_unique<Child>(pid, std::move(in_write));
}

Result<SpawnedChild> ChildProcesses::Spawn(const std::filesystem::path& program) const {
  auto [sender, receiver] = ThreadQueue<ChildEvent>::Make();
  // The sender moves into the handler, and each event is sent in the order the handler receives
  // it.
  auto child = Spawn(program, [sender = std::move(sender)](ChildEvent event) { sender.Send(std::move(event)); });
  if (!child.ok()) return Fail(child.error());
  return SpawnedChild{std::move(child).value(), std::move(receiver)};
}

}  // namespace desktop::platform
