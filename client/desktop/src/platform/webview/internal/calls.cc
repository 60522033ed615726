/*
 * Serves the page's calls on one detached thread that takes them from the queue in order.
 * handle_call sends host operations to open_url when the facility is "opener" and to execute for
 * any other facility. Every other call goes to the program's command handler, and it is rejected
 * as not found when no handler takes it. On every path the host operations answer exactly once.
 */
#include "client/desktop/src/platform/webview/internal/calls.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "client/desktop/src/platform/tasks.h"

namespace desktop::platform::webview::internal {
namespace {

using nlohmann::json;

// A program executed for the page gets this long to end after its input
// closes, and keeps at most this much of each output stream.
constexpr std::chrono::seconds kExecuteLimit{10};
// 1 << 20 is 1,048,576 bytes, counted separately for stdout and for stderr.
constexpr std::size_t kMaxExecuteOutput = 1 << 20;

void open_url(const CallsContext& ctx, const Call& call) {
  const json* url = member(call.arguments, "url");
  if (url == nullptr || !url->is_string()) {
    call.answer(false, "host: open_url needs a url string");
    return;
  }
  const std::string& text = url->get_ref<const std::string&>();
  // The URL scope depends on the calling window and on whether the call came from the window's own
  // page.
  if (!ctx.rights->AllowsUrl(text, Caller{call.window, call.own_page})) {
    call.answer(false, "host: URL not allowed: " + text);
    return;
  }
  Status s = ctx.opener->launch(text);
  if (!s.ok()) {
    call.answer(false, s.error());
    return;
  }
  call.answer(true, nullptr);
}

// Runs a declared program with its input closed and collects what it writes.
void execute(const CallsContext& ctx, const Call& call) {
  const json* program = member(call.arguments, "program");
  const json* sidecar = member(call.arguments, "sidecar");
  if (program == nullptr || !program->is_string() || (sidecar != nullptr && !sidecar->is_boolean())) {
    call.answer(false, "host: execute needs a program string");
    return;
  }
  const std::string& name = program->get_ref<const std::string&>();
  bool as_sidecar = sidecar != nullptr && sidecar->get<bool>();
  // Without a registered child-process facility every execute is refused, with the same text as a
  // program the rights deny.
  if (!ctx.processes || !ctx.rights->AllowsProgram(name, as_sidecar, Caller{call.window, call.own_page})) {
    call.answer(false, "host: program not allowed: " + name);
    return;
  }
  // Only the final name component is resolved, so "../bin/tool" looks up "tool".
  auto path = ctx.app->processes().ResolveSidecar(std::filesystem::path(name).filename().string());
  if (!path.ok()) {
    call.answer(false, path.error());
    return;
  }
  auto spawned = ctx.app->processes().Spawn(path.value());
  if (!spawned.ok()) {
    call.answer(false, spawned.error());
    return;
  }
  const int pid = spawned.value().child->pid();
  // The pid is kept first because killing the child later needs it once the handle is gone.
  spawned.value().child.reset();  // closes its input
  std::string out, err;
  json code = nullptr, signal_number = nullptr;
  auto deadline = std::chrono::steady_clock::now() + kExecuteLimit;
  ChildEvent event;
  while (true) {
    auto got = spawned.value().events.RecvUntil(deadline, &event);
    if (got == ThreadQueue<ChildEvent>::Wait::kTimeout) {
      // After the first 10 seconds the child is killed, and the loop then waits up to another 10
      // seconds for its end event.
      kill(pid, SIGKILL);
      // the end event follows; wait for it instead of spinning on kill
      deadline = std::chrono::steady_clock::now() + kExecuteLimit;
      continue;
    }
    if (got == ThreadQueue<ChildEvent>::Wait::kClosed) break;
    std::string* sink = event.kind == ChildEvent::Kind::kStdout ? &out
                        : event.kind == ChildEvent::Kind::kStderr ? &err
                                                                   : nullptr;
    // Output is bounded per stream, so with 1,048,000 bytes kept only 576 more are appended. Later
    // chunks are still read from the queue but discarded.
    if (sink != nullptr && sink->size() < kMaxExecuteOutput) sink->append(event.text, 0, kMaxExecuteOutput - sink->size());
    if (event.kind == ChildEvent::Kind::kTerminated) {
      // A signal takes precedence, so code stays null for a killed child. If the queue closes
      // without an end event, both code and signal stay null.
      if (event.signal != 0) signal_number = event.signal;
      else code = event.exit_code;
      break;
    }
  }
  // A program that fails or is killed still gets a successful answer; only its code and signal
  // describe the outcome.
  call.answer(true, json{{"code", code}, {"signal", signal_number}, {"stdout", out}, {"stderr", err}});
}

void handle_call(const CallsContext& ctx, Call call) {
  if (call.host_op) {
    if (call.host_op->facility == "opener") open_url(ctx, call);
    else execute(ctx, call);
    return;
  }
  Invocation invocation{call.cmd, std::move(call.arguments), ctx.app, Responder(std::move(call.answer))};
  // An empty handler counts as not handling the call.
  bool handled = ctx.handler && ctx.handler(&invocation);
  if (!handled) invocation.responder.Reject(command_not_found_text(invocation.name));
}

}  // namespace

const json* member(const std::variant<json, RawBody>& arguments, const char* key) {
  const json* args = std::get_if<json>(&arguments);
  // A raw body, or JSON that is not an object, yields null, so host operations report it as a
  // missing argument.
  if (args == nullptr || !args->is_object()) return nullptr;
  auto it = args->find(key);
  return it == args->end() ? nullptr : &*it;
}

void start_calls_thread(CallsContext context, ThreadQueue<Call>::Receiver calls) {
  // detached: a call still running when the event loop ends ends with the
  // process
  start_thread([context = std::move(context), calls = std::move(calls)]() mutable {
    while (auto call = calls.Recv()) handle_call(context, std::move(*call));
  }).detach();
}

}  // namespace desktop::platform::webview::internal
