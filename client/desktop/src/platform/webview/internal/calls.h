// The host's calls thread: the page calls that do not run on the main
// thread (the program's commands, URL opening, program execution), taken one
// after another in the order the page made them. It holds nothing of GTK:
// each call carries the means to post its answer back to the main thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "client/desktop/src/platform/app.h"
#include "client/desktop/src/platform/thread_queue.h"
#include "client/desktop/src/platform/webview/access.h"
#include "client/desktop/src/platform/webview/host.h"
#include "client/desktop/src/platform/webview/invocation.h"

namespace desktop::platform::webview::internal {

// One page call waiting for the calls thread.
struct Call {
  std::string cmd;
  std::variant<nlohmann::json, RawBody> arguments;
  std::optional<Operation> host_op;
  std::string window;
  bool own_page = false;
  // Answers the page, from any thread.
  Responder::Answer answer;
};

// What the calls thread needs; it holds nothing of GTK.
struct CallsContext {
  CommandHandler handler;
  AppHandle app;
  std::shared_ptr<const AccessRights> rights;
  std::optional<UrlOpenerFacility> opener;
  bool processes = false;
};

// Starts the calls thread, which handles every call sent on `calls` until
// the sending side is gone; nothing waits for it. A program call the handler
// declines is answered with command_not_found_text.
void start_calls_thread(CallsContext context, ThreadQueue<Call>::Receiver calls);

// The member `key` of object arguments; null for any other arguments.
const nlohmann::json* member(const std::variant<nlohmann::json, RawBody>& arguments, const char* key);

}  // namespace desktop::platform::webview::internal
