#include "client/desktop/src/platform/webview/internal/main_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace desktop::platform::webview::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the default main context, as the GTK main loop would, until `done`
// or 30 s have passed (a ticking source keeps a lost event from blocking the
// loop for ever).
template <class Done>
void RunUntil(Done done) {
  const guint tick = g_timeout_add(100, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

struct Seen {
  std::vector<std::string> order;          // "work N" or "batch a,b,c"
  std::vector<Clock::time_point> batches;  // when each batch was handed over
  std::size_t events = 0;
};

std::shared_ptr<MainQueue> Queue(Seen* seen) {
  auto queue = std::make_shared<MainQueue>();
  queue->SetBatchHandler([seen](const EventBatch& events) {
    std::string names;
    for (const QueuedEvent& e : events) names += (names.empty() ? "" : ",") + e.payload_json;
    seen->order.push_back("batch " + names);
    seen->events += events.size();
    seen->batches.push_back(Clock::now());
  });
  return queue;
}

TEST(MainQueue, RunsWorkAndEventsInTheOrderPostedWithConsecutiveEventsInOneBatch) {
  Seen seen;
  auto queue = Queue(&seen);
  std::thread poster([&] {
    for (const char* e : {"1", "2", "3"}) queue->PostEvent("ev", e);
    queue->Post([&] { seen.order.push_back("work A"); });
    queue->PostEvent("ev", "4");
    queue->Post([&] { seen.order.push_back("work B"); });
  });
  poster.join();
  RunUntil([&] { return seen.order.size() == 4; });
  EXPECT_EQ(seen.order, (std::vector<std::string>{"batch 1,2,3", "work A", "batch 4", "work B"}));

  queue->Close();
  EXPECT_FALSE(queue->PostEvent("ev", "5"));
  EXPECT_FALSE(queue->Post([] {}));
}

TEST(MainQueue, AQuietEventGoesOutOnTheNextTurnAndASteadyStreamAtMostOncePerInterval) {
  Seen seen;
  auto queue = Queue(&seen);
  queue->PostEvent("ev", "first");
  g_main_context_iteration(nullptr, FALSE);
  ASSERT_EQ(seen.batches.size(), 1u) << "not held back for an interval";

  // one event a millisecond for ten intervals
  constexpr int kCount = 10 * kEventInterval.count();
  std::thread poster([&] {
    for (int i = 0; i < kCount; ++i) {
      queue->PostEvent("ev", std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  RunUntil([&] { return seen.events == 1 + kCount; });
  poster.join();
  ASSERT_GE(seen.batches.size(), 3u);
  // a few milliseconds of slack for a busy machine between the queue's clock
  // and the handler's
  for (std::size_t i = 1; i < seen.batches.size(); ++i) {
    EXPECT_GE(seen.batches[i] - seen.batches[i - 1], kEventInterval * 4 / 5) << "batch " << i;
  }
  // nothing lost or reordered on the way
  std::string all;
  for (std::size_t i = 1; i < seen.order.size(); ++i) all += (i > 1 ? "," : "") + seen.order[i].substr(6);
  std::string expected;
  for (int i = 0; i < kCount; ++i) expected += (i > 0 ? "," : "") + std::to_string(i);
  EXPECT_EQ(all, expected);
}

}  // namespace
}  // namespace desktop::platform::webview::internal
