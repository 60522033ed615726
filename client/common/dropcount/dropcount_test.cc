#include "client/common/dropcount/dropcount.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using namespace std::chrono_literals;

TEST(DropCount, ReportsAtOnceThenAtMostOncePerPeriodAndFlushesTheRest) {
  DropCount drops(1s);
  const DropCount::Clock::time_point t0{};  // the clock's epoch: a time like any other
  EXPECT_EQ(drops.Due(t0), 0u);             // nothing dropped, nothing to say

  struct Step {
    int add;
    std::chrono::milliseconds at;
    std::uint64_t due;
  } steps[] = {
      {1, 0ms, 1},     // the first drop is reported at once
      {3, 400ms, 0},   // within the period: kept
      {2, 999ms, 0},
      {1, 1000ms, 6},  // a period after the last report: all since then
      {0, 2500ms, 0},  // nothing new
      {4, 2600ms, 4},  // more than a period since the last report
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    for (int i = 0; i < s.add; ++i) drops.Add();
    EXPECT_EQ(drops.Due(t0 + s.at), s.due);
  }
  drops.Add();
  drops.Add();
  EXPECT_EQ(drops.Due(t0 + 2700ms), 0u);
  EXPECT_EQ(drops.Flush(), 2u);
  EXPECT_EQ(drops.Flush(), 0u);
}

}  // namespace
}  // namespace kivo
