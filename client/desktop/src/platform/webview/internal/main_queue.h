// Work posted to the GTK main thread from any thread, run there strictly in
// the order it was posted. Application events are gathered on the way:
// events posted one after another form one batch, which reaches the batch
// handler in one call (the host hands it to each web view in one call), and
// batches go out at most once per kEventInterval. An event after a quiet
// spell goes out on the next turn of the main loop; while events keep
// coming (a sidecar busy with voice) they wait for the interval to end, so
// the page takes at most 20 batches a second however many events come. Other
// work runs on the next turn, after every event posted before it.
#pragma once

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace desktop::platform::webview::internal {

// The shortest time between two batches of events.
inline constexpr std::chrono::milliseconds kEventInterval{50};

struct QueuedEvent {
  std::string name;
  std::string payload_json;
};
using EventBatch = std::vector<QueuedEvent>;

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  using BatchHandler = std::function<void(const EventBatch&)>;

  // Set once on the main thread before anything is posted; events are
  // dropped while no handler is set.
  void SetBatchHandler(BatchHandler handler) { batch_handler_ = std::move(handler); }

  // Queues `work`; false (and `work` is dropped) once the queue is closed.
  bool Post(std::function<void()> work) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.emplace_back(std::move(work));
    if (!idle_pending_) {
      idle_pending_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::DrainOnIdle, Ref(), &MainQueue::Unref);
    }
    return true;
  }

  // Queues one event behind everything posted so far; false once closed.
  bool PostEvent(std::string name, std::string payload_json) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    EventBatch* batch = items_.empty() ? nullptr : std::get_if<EventBatch>(&items_.back());
    if (batch == nullptr) batch = &std::get<EventBatch>(items_.emplace_back(EventBatch{}));
    batch->push_back(QueuedEvent{std::move(name), std::move(payload_json)});
    if (!idle_pending_ && !timer_pending_) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(last_batch_ + kEventInterval - Clock::now());
      if (wait.count() <= 0) {
        idle_pending_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::DrainOnIdle, Ref(), &MainQueue::Unref);
      } else {
        timer_pending_ = true;
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()), &MainQueue::DrainOnTimer, Ref(),
                           &MainQueue::Unref);
      }
    }
    return true;
  }

  // Drops what is queued and refuses further work; on the main thread.
  void Close() {
    std::deque<Item> dropped;
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(items_);
  }

 private:
  using Item = std::variant<std::function<void()>, EventBatch>;

  // What a GLib source holds of the queue, made on the posting thread and
  // read on the main thread. GLib's own locks hand it over, but a thread
  // checker cannot see them: the release and acquire on `made` say it.
  struct Hold {
    std::shared_ptr<MainQueue> queue;
    std::atomic<bool> made{false};
  };
  gpointer Ref() {
    auto* hold = new Hold{shared_from_this()};
    hold->made.store(true, std::memory_order_release);
    return hold;
  }
  static void Unref(gpointer p) { delete static_cast<Hold*>(p); }
  static MainQueue& From(gpointer p) {
    auto* hold = static_cast<Hold*>(p);
    (void)hold->made.load(std::memory_order_acquire);
    return *hold->queue;
  }

  static gboolean DrainOnIdle(gpointer data) {
    From(data).Drain(&MainQueue::idle_pending_);
    return G_SOURCE_REMOVE;
  }
  static gboolean DrainOnTimer(gpointer data) {
    From(data).Drain(&MainQueue::timer_pending_);
    return G_SOURCE_REMOVE;
  }

  // Runs everything queued; the other source, if one is pending, finds what
  // was posted after this and runs it in its turn.
  void Drain(bool MainQueue::*pending) {
    std::deque<Item> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(items_);
      this->*pending = false;
      // in the same step as the swap: an event posted while these run must
      // wait for the interval, not find the time of an older batch
      const auto is_events = [](const Item& item) { return std::holds_alternative<EventBatch>(item); };
      if (std::any_of(batch.begin(), batch.end(), is_events)) last_batch_ = Clock::now();
    }
    for (Item& item : batch) {
      if (auto* work = std::get_if<std::function<void()>>(&item)) {
        (*work)();
        continue;
      }
      if (batch_handler_) batch_handler_(std::get<EventBatch>(item));
    }
  }

  using Clock = std::chrono::steady_clock;

  BatchHandler batch_handler_;
  Clock::time_point last_batch_;
  std::mutex mu_;
  std::deque<Item> items_;
  bool idle_pending_ = false;
  bool timer_pending_ = false;
  bool closed_ = false;
};

}  // namespace desktop::platform::webview::internal
