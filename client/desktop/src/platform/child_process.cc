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
#include <thread>

#include "client/desktop/src/platform/tasks.h"

extern char** environ;

namespace desktop::platform {
namespace {

// A child that writes a line longer than this without a line feed has it
// delivered in pieces, so its output cannot make the facility grow unbounded.
constexpr std::size_t kMaxLine = 16 << 20;

std::string ErrnoText(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Cuts one pipe's bytes into line events.
class LineSplitter {
 public:
  LineSplitter(ChildEvent::Kind kind, const Channel<ChildEvent>::Sender* out) : kind_(kind), out_(out) {}

  void Feed(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t nl = bytes.find('\n');
      std::size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
      take = std::min(take, kMaxLine - partial_.size());
      partial_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (partial_.back() == '\n' || partial_.size() == kMaxLine) Flush();
    }
  }
  void Flush() {
    if (partial_.empty()) return;
    out_->Send(ChildEvent{kind_, std::move(partial_)});
    partial_.clear();
  }

 private:
  ChildEvent::Kind kind_;
  const Channel<ChildEvent>::Sender* out_;
  std::string partial_;
};

// Reads both output pipes until they close, then reaps the process; the
// end-of-process event is the last one sent.
void WatchChild(int pid, int out_fd, int err_fd, Channel<ChildEvent>::Sender events) {
  LineSplitter out_lines(ChildEvent::Kind::kStdout, &events);
  LineSplitter err_lines(ChildEvent::Kind::kStderr, &events);
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  LineSplitter* splitters[2] = {&out_lines, &err_lines};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      events.Send(ChildEvent{ChildEvent::Kind::kError, ErrnoText("could not wait for child output", errno)});
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        splitters[i]->Feed(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0) events.Send(ChildEvent{ChildEvent::Kind::kError, ErrnoText("could not read child output", errno)});
      splitters[i]->Flush();
      close(fds[i].fd);
      fds[i].fd = -1;
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    events.Send(ChildEvent{ChildEvent::Kind::kError, ErrnoText("could not wait for child", errno)});
  }
  ChildEvent end{ChildEvent::Kind::kTerminated, {}};
  if (WIFSIGNALED(status)) {
    end.exit_code = -1;
    end.signal = WTERMSIG(status);
  } else {
    end.exit_code = WEXITSTATUS(status);
  }
  events.Send(std::move(end));
}

}  // namespace

InputWatch::~InputWatch() {
  if (fd_ >= 0) close(fd_);
}

bool InputWatch::Wait(std::chrono::steady_clock::time_point deadline) const {
  pollfd p{fd_, POLLOUT, 0};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int r = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

Child::Child(int pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {
  fcntl(stdin_fd_, F_SETFL, fcntl(stdin_fd_, F_GETFL) | O_NONBLOCK);
}

Child::~Child() { close(stdin_fd_); }

Result<std::size_t> Child::write_now(std::span<const std::uint8_t> bytes) {
  for (;;) {
    ssize_t n = write(stdin_fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return Fail(std::strerror(errno));
  }
}

Status Child::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write_now(bytes);
    if (!n.ok()) return Fail(n.error());
    bytes = bytes.subspan(n.value());
    if (n.value() > 0) continue;
    pollfd p{stdin_fd_, POLLOUT, 0};
    // A failed pipe counts as ready: the next write reports it.
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return Fail(std::strerror(errno));
  }
  return Ok();
}

Status Child::Write(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> unwritten = std::exchange(unwritten_, {});
  if (auto s = write_all(unwritten); !s.ok()) return s;
  return write_all(bytes);
}

Result<Child::Try> Child::TryWrite(std::span<const std::uint8_t> bytes) {
  if (!unwritten_.empty()) {
    auto n = write_now(unwritten_);
    if (!n.ok()) return Fail(n.error());
    unwritten_.erase(unwritten_.begin(), unwritten_.begin() + static_cast<std::ptrdiff_t>(n.value()));
    if (!unwritten_.empty()) return Try::kFull;
  }
  if (bytes.empty()) return Try::kWritten;
  auto n = write_now(bytes);
  if (!n.ok()) return Fail(n.error());
  if (n.value() == 0) return Try::kFull;
  unwritten_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(n.value()), bytes.end());
  return Try::kWritten;
}

InputWatch Child::Watch() const { return InputWatch(fcntl(stdin_fd_, F_DUPFD_CLOEXEC, 0)); }

std::filesystem::path ExecutableDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

ChildProcesses::ChildProcesses(std::vector<std::string> declared, std::filesystem::path program_dir)
    : declared_(std::move(declared)),
      program_dir_(program_dir.empty() ? ExecutableDir() : std::move(program_dir)) {
  std::signal(SIGPIPE, SIG_IGN);
}

Result<std::filesystem::path> ChildProcesses::ResolveSidecar(std::string_view name) const {
  for (const std::string& entry : declared_) {
    if (std::filesystem::path(entry).filename() != name) continue;
    if (program_dir_.empty()) return Fail("the folder of the running executable is unknown");
    return program_dir_ / name;
  }
  return Fail("program " + std::string(name) + " is not declared");
}

Result<SpawnedChild> ChildProcesses::Spawn(const std::filesystem::path& program) const {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return Fail(ErrnoText("pipe", errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]), close(in[1]);
    return Fail(ErrnoText("pipe", e));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return Fail(ErrnoText("pipe", e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]), close(out[1]), close(err[1]);
  if (rc != 0) {
    close(in[1]), close(out[0]), close(err[0]);
    return Fail(ErrnoText(path, rc));
  }
  auto [sender, receiver] = Channel<ChildEvent>::Make();
  SpawnTask([pid, out_fd = out[0], err_fd = err[0], sender = std::move(sender)]() mutable {
    WatchChild(pid, out_fd, err_fd, std::move(sender));
  });
  return SpawnedChild{std::make_unique<Child>(pid, in[1]), std::move(receiver)};
}

}  // namespace desktop::platform
