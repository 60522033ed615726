#include "client/desktop/src/platform/audio/internal/pulse_connection.h"

namespace desktop::platform::audio::internal {

Result<std::shared_ptr<PulseConnection>> PulseConnection::Open(const char* name) {
  std::shared_ptr<PulseConnection> c(new PulseConnection());
  c->loop_ = pa_threaded_mainloop_new();
  if (c->loop_ == nullptr) return Fail("could not make a PulseAudio main loop");
  pa_threaded_mainloop_set_name(c->loop_, "kivo-audio");
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), name);
  if (c->context_ == nullptr) return Fail("could not make a PulseAudio context");
  pa_context_set_state_callback(c->context_, &SignalCallback<pa_context>, c.get());
  if (pa_threaded_mainloop_start(c->loop_) < 0) return Fail("could not start the PulseAudio main loop");

  Lock lock(*c);
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return Fail("could not connect to PulseAudio: " + c->LastError());
  }
  c->WaitUntil([&] { return c->ready() || !PA_CONTEXT_IS_GOOD(pa_context_get_state(c->context_)); });
  if (!c->ready()) return Fail("could not connect to PulseAudio: " + c->LastError());
  return c;
}

PulseConnection::~PulseConnection() {
  if (context_ != nullptr) {
    Lock lock(*this);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) {
    pa_threaded_mainloop_stop(loop_);  // joins the thread; a loop never started stops at once
    pa_threaded_mainloop_free(loop_);
  }
}

Status PulseConnection::Finish(pa_operation* op) {
  if (op == nullptr) return Fail(LastError());
  pa_operation_set_state_callback(op, &SignalCallback<pa_operation>, this);
  WaitUntil([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  if (!done) return Fail(LastError());
  return Ok();
}

}  // namespace desktop::platform::audio::internal
