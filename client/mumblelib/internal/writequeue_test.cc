/*
 * Tests the write queue's two policies and its shutdown. Voice is bounded by dropping and counting
 * its oldest packets, and control is bounded by refusing newcomers while it is always served
 * first, in order. A Close wakes a blocked Pop and makes later pushes no-ops.
 */
#include "client/mumblelib/internal/writequeue.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace mumblelib::internal {
namespace {

namespace proto = mumble::protocol;

using Packet = WriteQueue::Packet;
using Frame = WriteQueue::Frame;
using Push = WriteQueue::PushResult;

// With capacity 3, pushing 0 through 6 evicts 0, 1, 2 and 3, which is four drops, and leaves 4, 5
// and 6 to pop in order.
TEST(WriteQueue, KeepsTheNewestVoiceAndCountsWhatItDrops) {
  WriteQueue q(3);
  for (std::uint8_t i = 0; i < 7; ++i) q.PushVoice(Packet{i});
  Frame f;
  for (std::uint8_t want : {4, 5, 6}) {
    ASSERT_TRUE(q.Pop(&f));
    EXPECT_EQ(f.type, proto::MessageUDPTunnel);
    EXPECT_EQ(f.payload, Packet{want});
  }
  // Room again: nothing more is dropped.
  q.PushVoice(Packet{7});
  ASSERT_TRUE(q.Pop(&f));
  EXPECT_EQ(f.payload, Packet{7});

  const auto t0 = kivo::DropCount::Clock::now();
  EXPECT_EQ(q.DropsDue(t0), 4u);  // the first report at once
  // The queue is empty here, so 0, 1 and 2 fit, and 3 and 4 each evict one, giving two new drops.
  // They are not yet due 10 ms after the first report, so only DropsUnreported returns them.
  for (std::uint8_t i = 0; i < 5; ++i) q.PushVoice(Packet{i});
  EXPECT_EQ(q.DropsDue(t0 + std::chrono::milliseconds(10)), 0u);  // not within a second
  EXPECT_EQ(q.DropsUnreported(), 2u);
}

TEST(WriteQueue, ControlGoesAheadOfVoiceInOrderAndIsNeverDropped) {
  // Voice capacity 2 and control capacity 3. Pushing voice 0 to 3 evicts 0 and 1, control 10, 11
  // and 12 fill their queue, 13 is refused, and voice 4 then evicts 2, for three drops in all. The
  // pops come out as 10, 11, 12, then voice 3 and 4.
  WriteQueue q(2, 3);
  for (std::uint8_t i = 0; i < 4; ++i) q.PushVoice(Packet{i});
  EXPECT_EQ(q.PushControl(proto::MessageUserState, Packet{10}), Push::Queued);
  EXPECT_EQ(q.PushControl(proto::MessagePing, Packet{11}), Push::Queued);
  EXPECT_EQ(q.PushControl(proto::MessageUserState, Packet{12}), Push::Queued);
  // Full: the newcomer is refused, nothing waiting is given up for it.
  EXPECT_EQ(q.PushControl(proto::MessageUserState, Packet{13}), Push::Full);
  q.PushVoice(Packet{4});  // voice still makes room by dropping its oldest

  std::vector<std::pair<proto::MessageType, Packet>> got;
  Frame f;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(q.Pop(&f));
    got.emplace_back(f.type, f.payload);
  }
  const std::vector<std::pair<proto::MessageType, Packet>> want{{proto::MessageUserState, Packet{10}},
                                                                {proto::MessagePing, Packet{11}},
                                                                {proto::MessageUserState, Packet{12}},
                                                                {proto::MessageUDPTunnel, Packet{3}},
                                                                {proto::MessageUDPTunnel, Packet{4}}};
  EXPECT_EQ(got, want);
  // The refused control message 13 is not counted; only the three voice evictions are.
  EXPECT_EQ(q.DropsUnreported(), 3u);                                           // voice only
  // Popping the three control frames freed their slots, so the capacity limits what is waiting
  // now, not the total ever pushed.
  EXPECT_EQ(q.PushControl(proto::MessageUserState, Packet{14}), Push::Queued);  // room again
}

TEST(WriteQueue, CloseWakesAWaitingPopAndDiscardsTheRest) {
  WriteQueue q;
  q.PushVoice(Packet{1});
  Frame f;
  ASSERT_TRUE(q.Pop(&f));
  bool popped = true;
  // The waiter may reach Pop before or after Close runs. Either way it returns false, because the
  // wait predicate and the check after it both read closed_. `popped` starts true so that a false
  // value proves Pop returned.
  std::thread waiter([&] { popped = q.Pop(&f); });
  q.Close();
  waiter.join();
  EXPECT_FALSE(popped);
  // A push after Close leaves the drop count unchanged, as the zero below shows.
  q.PushVoice(Packet{2});  // after Close: discarded, not counted
  EXPECT_EQ(q.PushControl(proto::MessageUserState, Packet{3}), Push::Closed);
  EXPECT_FALSE(q.Pop(&f));
  EXPECT_EQ(q.DropsUnreported(), 0u);
}

}  // namespace
}  // namespace mumblelib::internal
