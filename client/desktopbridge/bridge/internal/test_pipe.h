// Pipes for the front's tests: one whose read end a thread drains into a
// string, and one pre-filled from a thread, so large data never blocks.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace desktopbridge::bridge::internal {

// A write to a pipe whose reader is gone must fail, not end the test.
inline void ignoreSIGPIPE() { std::signal(SIGPIPE, SIG_IGN); }

// Collects everything written to write_fd() until Finish().
class capturedPipe {
 public:
  capturedPipe() {
    ignoreSIGPIPE();
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    read_ = fds[0];
    write_ = fds[1];
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) > 0;) text_.append(buf, n);
    });
  }
  capturedPipe(const capturedPipe&) = delete;
  capturedPipe& operator=(const capturedPipe&) = delete;
  ~capturedPipe() { Finish(); }

  int write_fd() const { return write_; }

  // Closes the write end and returns all that was written.
  const std::string& Finish() {
    if (write_ >= 0) {
      ::close(write_);
      write_ = -1;
      reader_.join();
      ::close(read_);
    }
    return text_;
  }

 private:
  int read_ = -1, write_ = -1;
  std::thread reader_;
  std::string text_;
};

// A pipe that delivers `bytes` and then the end of input; `chunk` bytes per
// write (1 makes the reader see every possible split).
class feedingPipe {
 public:
  explicit feedingPipe(std::string bytes, std::size_t chunk = 65536) : bytes_(std::move(bytes)) {
    ignoreSIGPIPE();
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    read_ = fds[0];
    writer_ = std::thread([this, fd = fds[1], chunk] {
      for (std::size_t at = 0; at < bytes_.size();) {
        const ssize_t n = ::write(fd, bytes_.data() + at, std::min(chunk, bytes_.size() - at));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  feedingPipe(const feedingPipe&) = delete;
  feedingPipe& operator=(const feedingPipe&) = delete;
  // The reader must have closed read_fd() or read to the end.
  ~feedingPipe() {
    writer_.join();
    if (read_ >= 0) ::close(read_);
  }

  int read_fd() const { return read_; }
  // Closes the read end early (the writer then fails and stops).
  void CloseRead() {
    ::close(read_);
    read_ = -1;
  }

 private:
  std::string bytes_;
  int read_;
  std::thread writer_;
};

}  // namespace desktopbridge::bridge::internal
