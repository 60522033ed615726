/*
 * Checks UniqueFd ownership and WriteAll against real pipes. Whether a number is still open is
 * read from fcntl after each move, release or destruction. WriteAll is driven through a full
 * non-blocking pipe, once drained by a reader thread and once with nobody reading.
 */
#include "client/common/fd/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

namespace kivo::fd {
namespace {

// F_GETFD fails with EBADF on a number that is closed and does not change any flag.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

void SetNonBlocking(int fd) { ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

// `n` bytes in which a lost or reordered piece shows.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // The period of 23 divides no power of two, so a piece lost or repeated at a buffer-sized
  // boundary shifts the pattern and shows.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndOnlyThat) {
  UniqueFd r, w;
  ASSERT_EQ(Pipe(&r, &w), 0);
  const int read_fd = r.Get(), write_fd = w.Get();
  EXPECT_NE(::fcntl(read_fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(write_fd, F_GETFD) & FD_CLOEXEC, 0);

  UniqueFd moved(std::move(r));
  EXPECT_FALSE(r.Valid());
  EXPECT_EQ(moved.Get(), read_fd);
  // Move assignment calls Reset, which closes the read end before it takes the write end.
  moved = std::move(w);  // closes the read end, takes the write end
  EXPECT_FALSE(IsOpen(read_fd));
  EXPECT_EQ(moved.Get(), write_fd);

  const int released = moved.Release();
  EXPECT_FALSE(moved.Valid());
  EXPECT_TRUE(IsOpen(released));
  {
    // Destroying `again` closes the released number, which shows that Release handed it on without
    // closing it.
    UniqueFd again(released);
  }
  EXPECT_FALSE(IsOpen(released));
}

TEST(WriteAll, WaitsWhileANonBlockingPipeIsFull) {
  UniqueFd r, w;
  ASSERT_EQ(Pipe(&r, &w), 0);
  SetNonBlocking(w.Get());
  // One MiB is more than a pipe's default capacity on Linux, so the non-blocking write end fills
  // and WriteAll has to poll.
  const std::string sent = Pattern(1 << 20);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(r.Get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(WriteAll(w.Get(), sent), 0);
  // Closing the write end gives the reader end-of-file, so its loop ends and join returns.
  w.Reset();
  reader.join();
  EXPECT_EQ(got, sent);
}

TEST(WriteAll, ReportsTheFailure) {
  // With SIGPIPE ignored, a write to a pipe with no reader fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  {
    SCOPED_TRACE("reader gone");
    UniqueFd r, w;
    ASSERT_EQ(Pipe(&r, &w), 0);
    r.Reset();
    EXPECT_EQ(WriteAll(w.Get(), "line\n"), EPIPE);
  }
  {
    SCOPED_TRACE("a read end");
    UniqueFd r, w;
    ASSERT_EQ(Pipe(&r, &w), 0);
    // The read end is not open for writing, so write() fails with EBADF.
    EXPECT_EQ(WriteAll(r.Get(), "line\n"), EBADF);
  }
  {
    SCOPED_TRACE("nobody reads before the limit");
    UniqueFd r, w;
    ASSERT_EQ(Pipe(&r, &w), 0);
    SetNonBlocking(w.Get());
    const std::string sent = Pattern(1 << 20);
    EXPECT_EQ(WriteAll(w.Get(), sent, std::chrono::milliseconds(50)), ETIMEDOUT);
    // What fitted stays written, from the start of the bytes.
    SetNonBlocking(r.Get());
    std::string got(sent.size(), '\0');
    const ssize_t n = ::read(r.Get(), got.data(), got.size());
    ASSERT_GT(n, 0);
    EXPECT_EQ(got.substr(0, static_cast<std::size_t>(n)), sent.substr(0, static_cast<std::size_t>(n)));
  }
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  // Empty bytes skip the loop, so even -1 returns 0.
  EXPECT_EQ(WriteAll(-1, ""), 0);  // nothing to write, nothing tried
}

}  // namespace
}  // namespace kivo::fd
