#include "client/mumblelib/internal/tunnelqueue.h"

#include <gtest/gtest.h>

#include <thread>

namespace mumblelib::internal {
namespace {

using Packet = TunnelQueue::Packet;

TEST(TunnelQueue, KeepsTheNewestAndCountsWhatItDrops) {
  TunnelQueue q(3);
  for (std::uint8_t i = 0; i < 7; ++i) q.Push(Packet{i});
  Packet p;
  for (std::uint8_t want : {4, 5, 6}) {
    ASSERT_TRUE(q.Pop(&p));
    EXPECT_EQ(p, Packet{want});
  }
  // Room again: nothing more is dropped.
  q.Push(Packet{7});
  ASSERT_TRUE(q.Pop(&p));
  EXPECT_EQ(p, Packet{7});

  const auto t0 = kivo::DropCount::Clock::now();
  EXPECT_EQ(q.DropsDue(t0), 4u);  // the first report at once
  for (std::uint8_t i = 0; i < 5; ++i) q.Push(Packet{i});
  EXPECT_EQ(q.DropsDue(t0 + std::chrono::milliseconds(10)), 0u);  // not within a second
  EXPECT_EQ(q.DropsUnreported(), 2u);
}

TEST(TunnelQueue, CloseWakesAWaitingPopAndDiscardsTheRest) {
  TunnelQueue q;
  q.Push(Packet{1});
  Packet p;
  ASSERT_TRUE(q.Pop(&p));
  bool popped = true;
  std::thread waiter([&] { popped = q.Pop(&p); });
  q.Close();
  waiter.join();
  EXPECT_FALSE(popped);
  q.Push(Packet{2});  // after Close: discarded, not counted
  EXPECT_FALSE(q.Pop(&p));
  EXPECT_EQ(q.DropsUnreported(), 0u);
}

}  // namespace
}  // namespace mumblelib::internal
