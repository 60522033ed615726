// Reads request lines from a file descriptor (kivo-bridge's standard input).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace desktopbridge::bridge {

class LineReader {
 public:
  // The buffer starts at kInitialBuffer bytes and doubles as a line needs it,
  // up to kMaxBuffer. A line must fit together with its line feed, so the
  // longest line holds kMaxBuffer - 1 bytes.
  static constexpr std::size_t kInitialBuffer = 65536;
  static constexpr std::size_t kMaxBuffer = 1048576;

  // Reads `fd`, which it does not own.
  explicit LineReader(int fd);

  // The next line, without its line feed and without one carriage return
  // just before it; the last line counts when input ends without a line
  // feed. Once input ends, a read fails or a line is too long to fit, it
  // returns false from then on, and drops the part of the line it had.
  // `*line` stays valid until the next call.
  bool Next(std::string_view* line);

 private:
  // Makes room and reads once; sets `done_` or `tooLong_` when no more lines
  // can come.
  void fill();

  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0;    // first byte of the current line
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  std::size_t end_ = 0;      // end of the bytes read
  bool done_ = false;        // end of input or a read error
  bool tooLong_ = false;
};

}  // namespace desktopbridge::bridge
