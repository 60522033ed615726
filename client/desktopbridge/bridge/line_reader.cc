/*
 * Splits bytes from a descriptor into lines inside one growable buffer. Next searches only bytes
 * it has not yet searched for a line feed, and hands out views into the buffer. It calls fill,
 * which compacts, grows or reads once, only when no whole line is buffered.
 */
#include "client/desktopbridge/bridge/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace desktopbridge::bridge {
namespace {

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), buf_(kInitialBuffer) {}

bool LineReader::Next(std::string_view* line) {
  for (;;) {
    if (tooLong_) return false;
    const char* base = buf_.data();
    if (const void* nl = std::memchr(base + scanned_, '\n', end_ - scanned_)) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      *line = dropCR(std::string_view(base + start_, at - start_));
      start_ = scanned_ = at + 1;
      return true;
    }
    scanned_ = end_;
    if (done_) {
      if (start_ == end_) return false;
      *line = dropCR(std::string_view(base + start_, end_ - start_));
      start_ = end_;
      return true;
    }
    fill();
  }
}

void LineReader::fill() {
  // move the unfinished line to the front when the space behind it runs out
  if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  // Compaction above leaves start_ at 0 whenever the buffer is still full here, so one line fills
  // it: sizes go 65536, 131072 and on to 1048576, and past that the line is too long.
  if (end_ == buf_.size()) {
    if (buf_.size() >= kMaxBuffer) {
      tooLong_ = true;
      return;
    }
    buf_.resize(std::min(buf_.size() * 2, kMaxBuffer));
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    // A read of 0 bytes, a failed poll or any other read error ends the input.
    done_ = true;
    return;
  }
}

}  // namespace desktopbridge::bridge
