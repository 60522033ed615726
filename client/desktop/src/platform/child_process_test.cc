#include "client/desktop/src/platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace desktop::platform {
namespace {

using Kind = ChildEvent::Kind;

std::filesystem::path TesteeDir() { return std::filesystem::path(KIVO_CHILD_TESTEE).parent_path(); }

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<ChildEvent> Drain(ChildEventQueue& q) {
  std::vector<ChildEvent> all;
  while (auto e = q.Recv()) all.push_back(std::move(*e));
  return all;
}

SpawnedChild StartTestee() {
  ChildProcesses processes({"binaries/child_testee"}, TesteeDir());
  auto path = processes.ResolveSidecar("child_testee");
  EXPECT_TRUE(path.ok());
  auto spawned = processes.Spawn(path.value());
  EXPECT_TRUE(spawned.ok()) << (spawned.ok() ? "" : spawned.error());
  return std::move(spawned).value();
}

TEST(ChildProcesses, DeliversLinesInOrderAndEndsWithOneTermination) {
  SpawnedChild c = StartTestee();
  ASSERT_TRUE(c.child->Write(Bytes("out one\nerr two\nout three\nraw tail\nexit 7\n")).ok());
  std::vector<ChildEvent> events = Drain(c.events);
  ASSERT_EQ(events.size(), 5u);
  std::vector<ChildEvent> out, err;
  for (auto& e : events) (e.kind == Kind::kStderr ? err : out).push_back(e);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].text, "one\n");
  EXPECT_EQ(out[1].text, "three\n");
  EXPECT_EQ(out[2].text, "tail");  // the last line without a line feed still counts
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].text, "two\n");
  EXPECT_EQ(events.back().kind, Kind::kTerminated);
  EXPECT_EQ(events.back().exit_code, 7);
}

TEST(ChildProcesses, ClosingTheHandleClosesTheChildsInput) {
  SpawnedChild c = StartTestee();
  c.child.reset();  // the testee sees the end of its input and exits 0
  std::vector<ChildEvent> events = Drain(c.events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::kTerminated);
  EXPECT_EQ(events[0].exit_code, 0);
}

TEST(ChildProcesses, ReportsASignalAndFailsLaterWrites) {
  SpawnedChild c = StartTestee();
  ASSERT_TRUE(c.child->Write(Bytes("kill\n")).ok());
  std::vector<ChildEvent> events = Drain(c.events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].exit_code, -1);
  EXPECT_EQ(events[0].signal, SIGKILL);
  EXPECT_FALSE(c.child->Write(Bytes("out anyone?\n")).ok());  // EPIPE, not a crash
}

TEST(ChildProcesses, ResolvesOnlyDeclaredProgramsAndSpawnFailsForAMissingFile) {
  ChildProcesses processes({"binaries/kivo-bridge"}, TesteeDir());
  EXPECT_FALSE(processes.ResolveSidecar("child_testee").ok());
  auto missing = processes.ResolveSidecar("kivo-bridge");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value(), TesteeDir() / "kivo-bridge");
  auto spawned = processes.Spawn(TesteeDir() / "no-such-program");
  ASSERT_FALSE(spawned.ok());
  EXPECT_NE(spawned.error().find("No such file or directory"), std::string::npos) << spawned.error();
}

// A pipe standing in for a child's standard input; no process behind it.
class InputPipe {
 public:
  InputPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    fcntl(read_fd_, F_SETFL, O_NONBLOCK);
    child = std::make_unique<Child>(-1, kivo::fd::UniqueFd(fds[1]));
  }
  ~InputPipe() { close(read_fd_); }

  // Takes up to `limit` bytes of what the pipe holds, without waiting.
  std::string Read(std::size_t limit = SIZE_MAX) {
    std::string got;
    char buf[4096];
    while (got.size() < limit) {
      ssize_t n = read(read_fd_, buf, std::min(sizeof buf, limit - got.size()));
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  std::unique_ptr<Child> child;

 private:
  int read_fd_;
};

TEST(Child, TryWriteNeverWaitsAndFinishesAStartedLineBeforeAnythingElse) {
  InputPipe pipe;
  std::string expected;
  const std::string small(99, 's');
  int small_lines = 0;
  for (;; ++small_lines) {
    auto r = pipe.child->TryWrite(Bytes(small + "\n"));
    ASSERT_TRUE(r.ok()) << r.error();
    if (r.value() == Child::Try::kFull) break;  // full: nothing of it went in
    expected += small + "\n";
  }
  ASSERT_GT(small_lines, 100);

  // Two pages of room: the pipe takes only the start of a bigger line.
  expected.erase(0, pipe.Read(8192).size());
  const std::string big = std::string(20000, 'b') + "\n";
  auto started = pipe.child->TryWrite(Bytes(big));
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started.value(), Child::Try::kWritten);
  expected += big;
  // Its rest has no room yet, so a later line is not written at all.
  auto refused = pipe.child->TryWrite(Bytes("refused\n"));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value(), Child::Try::kFull);

  std::string got = pipe.Read();
  ASSERT_TRUE(pipe.child->Write(Bytes("end\n")).ok());  // the rest first, then this
  expected += "end\n";
  got += pipe.Read();
  EXPECT_EQ(got, expected);
}

TEST(Child, WatchWaitsForRoomAndOutlivesTheHandle) {
  InputPipe pipe;
  while (pipe.child->TryWrite(Bytes(std::string(4096, 'w'))).value() == Child::Try::kWritten) {
  }
  InputWatch watch = pipe.child->Watch();
  EXPECT_FALSE(watch.Wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  pipe.Read(8192);
  pipe.child.reset();  // the handle goes; the watch keeps its own descriptor
  EXPECT_TRUE(watch.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

}  // namespace
}  // namespace desktop::platform
