#include "client/testing/proc_cpu.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

namespace kivo::testing {
namespace {

double RusageSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The fields picked from /proc must be this process's own user and system
// time: they agree with getrusage to within a few clock ticks after a spell
// of busy work.
TEST(ProcessCpuSeconds, AgreesWithGetrusageForThisProcess) {
  const double before = ProcessCpuSeconds(getpid());
  // Busy until getrusage counts 0.3 s more (at most 20 s of wall time), so
  // that a loaded machine still gives a spell long enough to see.
  const double start = RusageSeconds();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  volatile unsigned long long sink = 0;
  while (RusageSeconds() - start < 0.3 && std::chrono::steady_clock::now() < limit) sink = sink + 1;
  const double after = ProcessCpuSeconds(getpid());
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_GT(after - before, 0.1);
  EXPECT_NEAR(after, RusageSeconds(), 5 * tick);
}

}  // namespace
}  // namespace kivo::testing
