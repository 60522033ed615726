// The web-view host's application as the program's code sees it: managed
// state (one shared record per type), application events to the page, and
// the child-process facility. Every page command, task and audio thread holds
// an AppHandle, a shared reference to the one App.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "client/desktop/src/platform/child_process.h"
#include "client/desktop/src/platform/result.h"

namespace desktop::platform {

// Where application events go: the window's web views, or a test's recorder.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers `payload_json`, one compact JSON text, under `event` to every
  // web view; called from any thread.
  virtual Status Emit(std::string_view event, std::string payload_json) = 0;
};

// At most one value per type, placed at start-up and kept for the program's
// life; values are found by their type from any thread.
class ManagedState {
 public:
  // Places `value`; false (and nothing changes) when a value of that type is
  // already there.
  template <class T>
  bool Manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mu_);
    return values_.try_emplace(typeid(T), std::move(value)).second;
  }

  // The value of type T, or null when none was placed.
  template <class T>
  T* Get() const {
    std::shared_lock lock(mu_);
    auto it = values_.find(typeid(T));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The value of type T, which is placed at start-up before any of its users
  // runs; ends the program ("NAME is not in managed state") when it is not.
  template <class T>
  T& Required(std::string_view name) const {
    T* value = Get<T>();
    if (value == nullptr) MissingValue(name);
    return *value;
  }

 private:
  [[noreturn]] static void MissingValue(std::string_view name);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

class App {
 public:
  App(std::shared_ptr<EventSink> events, std::shared_ptr<ChildProcesses> processes)
      : events_(std::move(events)), processes_(std::move(processes)) {}

  ManagedState& state() { return state_; }
  ChildProcesses& processes() { return *processes_; }
  Status Emit(std::string_view event, std::string payload_json) {
    return events_->Emit(event, std::move(payload_json));
  }

 private:
  ManagedState state_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<ChildProcesses> processes_;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace desktop::platform
