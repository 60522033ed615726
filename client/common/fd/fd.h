// File descriptors held by ownership, and the one way the client writes a
// whole piece of bytes to a descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace kivo::fd {

// Owns one descriptor (or none, -1) and closes it when it goes. Closing is
// never retried: Linux frees the descriptor even when close is interrupted,
// and a retry could close one another thread has just been given.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() noexcept;
  // Closes the descriptor held, if any, and holds `fd` instead.
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// A pipe with both ends closed on exec. Returns 0, or the errno of the
// failure (and leaves both ends empty).
int Pipe(UniqueFd* read_end, UniqueFd* write_end);

// No time limit for WriteAll.
inline constexpr std::chrono::milliseconds kNoLimit{-1};

// Writes all of `bytes` to `fd`, which it does not own: goes on after short
// and interrupted writes, and waits for room while a non-blocking descriptor
// is full, `limit` at most in all. Returns 0 once every byte is written, else
// the errno of the failure (ETIMEDOUT when the limit passes first, EIO for a
// write that takes nothing); what went out before a failure stays written.
int WriteAll(int fd, std::string_view bytes, std::chrono::milliseconds limit = kNoLimit);
inline int WriteAll(int fd, std::span<const std::uint8_t> bytes,
                    std::chrono::milliseconds limit = kNoLimit) {
  return WriteAll(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, limit);
}

}  // namespace kivo::fd
