// Test helper: makes a page call, hands it to the dispatcher and waits for
// its one answer, as the host would see it.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "client/desktop/src/lib/dispatch.h"
#include "client/desktop/src/platform/thread_queue.h"

namespace desktop::lib::testing {

struct Answer {
  bool resolved = false;
  nlohmann::json value;
  std::thread::id thread;  // where the answer was given
};

using Arguments = std::variant<nlohmann::json, RawBody>;

// A call whose answer can be awaited.
class PageCall {
 public:
  PageCall(const platform::AppHandle& app, std::string name, Arguments arguments) {
    auto [tx, rx] = platform::ThreadQueue<Answer>::Make();
    answers_ = std::move(rx);
    invocation_ = Invocation{std::move(name), std::move(arguments), app,
                             Responder([tx = std::move(tx)](bool resolved, nlohmann::json value) {
                               tx.Send(Answer{resolved, std::move(value), std::this_thread::get_id()});
                             })};
  }

  bool Dispatch() { return dispatch_page_command(&invocation_); }
  // The answer, or nothing within `limit`.
  std::optional<Answer> Wait(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    Answer a;
    if (answers_.RecvUntil(std::chrono::steady_clock::now() + limit, &a) != platform::ThreadQueue<Answer>::Wait::kItem) {
      return std::nullopt;
    }
    return a;
  }
  bool answered_now() const { return answers_.Size() > 0; }
  const Invocation& invocation() const { return invocation_; }

 private:
  Invocation invocation_;
  platform::ThreadQueue<Answer>::Receiver answers_;
};

// Dispatches and waits; nothing when the dispatcher declined the name.
inline std::optional<Answer> Call(const platform::AppHandle& app, std::string name, Arguments arguments) {
  PageCall call(app, std::move(name), std::move(arguments));
  if (!call.Dispatch()) return std::nullopt;
  return call.Wait();
}

}  // namespace desktop::lib::testing
