#include "client/desktop/src/platform/thread_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace desktop::platform {
namespace {

using namespace std::chrono_literals;
using StringQueue = ThreadQueue<std::string>;

TEST(ThreadQueue, DeliversInOrderThenReportsTheCloseAfterTheLastSender) {
  auto [tx, rx] = StringQueue::Make();
  StringQueue::Sender second = tx;
  EXPECT_TRUE(tx.Send("a"));
  EXPECT_TRUE(second.Send("b"));
  tx.Reset();
  EXPECT_TRUE(second.Send("c"));  // one sender left: still open
  second.Reset();
  EXPECT_EQ(rx.Recv(), "a");
  EXPECT_EQ(rx.Recv(), "b");
  EXPECT_EQ(rx.Recv(), "c");
  EXPECT_EQ(rx.Recv(), std::nullopt);
}

TEST(ThreadQueue, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = StringQueue::Make();
  { StringQueue::Receiver gone = std::move(rx); }
  EXPECT_FALSE(tx.Send("lost"));
  EXPECT_FALSE(StringQueue::Sender().Send("empty sender"));
}

TEST(ThreadQueue, RecvUntilTellsItemTimeoutAndClose) {
  auto [tx, rx] = StringQueue::Make();
  std::string item;
  auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  EXPECT_EQ(rx.RecvUntil(soon(), &item), StringQueue::Wait::kTimeout);
  tx.Send("x");
  EXPECT_EQ(rx.RecvUntil(soon(), &item), StringQueue::Wait::kItem);
  EXPECT_EQ(item, "x");
  tx.Reset();
  EXPECT_EQ(rx.RecvUntil(soon(), &item), StringQueue::Wait::kClosed);
}

TEST(ThreadQueue, ADroppedSenderWakesABlockedReceiver) {
  auto [tx, rx] = StringQueue::Make();
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.Reset();
  });
  EXPECT_EQ(rx.Recv(), std::nullopt);
  dropper.join();
}

TEST(ThreadQueue, ManyProducersLoseNothing) {
  auto [tx, rx] = ThreadQueue<int>::Make();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([tx, p] {
      for (int i = 0; i < 1000; ++i) tx.Send(p * 1000 + i);
    });
  }
  tx.Reset();
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.Recv()) {
    int p = *v / 1000;
    EXPECT_GT(*v, last[p]);  // each producer's items stay in order
    last[p] = *v;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 4000);
}

}  // namespace
}  // namespace desktop::platform
