// Queues between threads: unbounded, first in first out, with one receiving
// end and any number of sending ends. When the last sender is gone the queue
// is closed: the receiver still gets what was queued, then learns of the end.
// When the receiver is gone, sending fails. These serve as the voice frame
// queue, the audio threads' stop and ready queues, the child-process event
// queue and, with a single send, one-shot reply slots.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace desktop::platform {

template <class T>
class ThreadQueue {
  struct State {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<T> items;
    int senders = 1;
    bool receiver_alive = true;
  };

 public:
  class Receiver;

  // A sending end. Copies are further senders of the same queue.
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { Retain(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { Release(); }

    // Queues `item` without blocking; false when the receiver is gone (the
    // item is then dropped) or this sender is empty.
    bool Send(T item) const {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mu);
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(item));
      }
      state_->ready.notify_one();
      return true;
    }

    // Gives up this sending end now, as its destruction would.
    void Reset() {
      Release();
      state_.reset();
    }

   private:
    friend class ThreadQueue;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void Retain() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
    void Release() {
      if (!state_) return;
      bool closed;
      {
        std::lock_guard lock(state_->mu);
        closed = --state_->senders == 0;
      }
      if (closed) state_->ready.notify_all();
    }
    std::shared_ptr<State> state_;
  };

  enum class Wait { kItem, kTimeout, kClosed };

  // The receiving end; move-only.
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      Close();
      state_ = std::move(other.state_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { Close(); }

    // The next item, waiting as long as it takes; nullopt once the queue is
    // closed and empty.
    std::optional<T> Recv() {
      std::unique_lock lock(state_->mu);
      state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
      return PopLocked();
    }

    // Like Recv, but gives up at `deadline`.
    Wait RecvUntil(std::chrono::steady_clock::time_point deadline, T* out) {
      std::unique_lock lock(state_->mu);
      bool woke = state_->ready.wait_until(
          lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
      if (!woke) return Wait::kTimeout;
      std::optional<T> item = PopLocked();
      if (!item) return Wait::kClosed;
      *out = std::move(*item);
      return Wait::kItem;
    }

    // The number of queued items (for tests and diagnostics).
    std::size_t Size() const {
      std::lock_guard lock(state_->mu);
      return state_->items.size();
    }

   private:
    friend class ThreadQueue;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<T> PopLocked() {
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }
    void Close() {
      if (!state_) return;
      std::deque<T> dropped;  // destroyed outside the lock
      {
        std::lock_guard lock(state_->mu);
        state_->receiver_alive = false;
        dropped.swap(state_->items);
      }
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  // A new queue with one sender and its receiver.
  static std::pair<Sender, Receiver> Make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace desktop::platform
