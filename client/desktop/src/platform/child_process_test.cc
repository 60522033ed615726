#include "client/desktop/src/platform/child_process.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace desktop::platform
