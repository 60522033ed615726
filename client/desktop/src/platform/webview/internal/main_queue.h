// Work posted to the GTK main thread from any thread, run there strictly in
// the order it was posted (one idle source drains the whole queue).
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace desktop::platform::webview::internal {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // Queues `work`; false (and `work` is dropped) once the queue is closed.
  bool Post(std::function<void()> work) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(work));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::Drain, new std::shared_ptr<MainQueue>(shared_from_this()),
                      [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    }
    return true;
  }

  // Drops what is queued and refuses further work; on the main thread.
  void Close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(items_);
  }

 private:
  static gboolean Drain(gpointer data) {
    MainQueue& q = **static_cast<std::shared_ptr<MainQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(q.mu_);
      batch.swap(q.items_);
      q.scheduled_ = false;
    }
    for (auto& work : batch) work();
    return G_SOURCE_REMOVE;
  }

  std::mutex mu_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace desktop::platform::webview::internal
