/*
 * Opens, tears down and waits on one PulseAudio connection. Open builds the threaded loop and the
 * context, starts the loop's thread, then connects under the lock and waits until the context's
 * state callback reports it ready or failed. Finish waits on one libpulse operation in the same
 * way. Both waits use Alarm, a one-shot loop timer that signals the loop just past the deadline,
 * so that WaitUntil wakes and sees the time has passed.
 */
#include "client/desktop/src/platform/audio/internal/pulse_connection.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <cstdint>

namespace desktop::platform::audio::internal {

PulseConnection::Alarm::Alarm(PulseConnection& connection, Deadline deadline) : connection_(connection) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  // a little past the deadline, so that the woken wait finds it passed
  const auto usec = static_cast<pa_usec_t>(std::max<std::int64_t>(0, left.count()) + 1000);
  // The timer is on libpulse's realtime clock, and its callback runs on the loop's thread with the
  // lock held.
  event_ = pa_context_rttime_new(
      connection.context_, pa_rtclock_now() + usec,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* c) {
        static_cast<PulseConnection*>(c)->Signal();
      },
      &connection);
}

PulseConnection::Alarm::~Alarm() {
  // event_ is null when libpulse could not make the timer, and then there is nothing to free.
  if (event_ != nullptr) pa_threaded_mainloop_get_api(connection_.loop_)->time_free(event_);
}

Result<std::shared_ptr<PulseConnection>> PulseConnection::Open(const char* name, Deadline deadline) {
  // Every early return below destroys c, so the destructor must cope with a null context or a loop
  // that was never started.
  std::shared_ptr<PulseConnection> c(new PulseConnection());
  c->loop_ = pa_threaded_mainloop_new();
  if (c->loop_ == nullptr) return Fail("could not make a PulseAudio main loop");
  pa_threaded_mainloop_set_name(c->loop_, "kivo-audio");
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), name);
  if (c->context_ == nullptr) return Fail("could not make a PulseAudio context");
  // The state callback is set before the connect, so no change of state goes unsignalled.
  pa_context_set_state_callback(c->context_, &SignalCallback<pa_context>, c.get());
  if (pa_threaded_mainloop_start(c->loop_) < 0) return Fail("could not start the PulseAudio main loop");

  Lock lock(*c);
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return Fail("could not connect to PulseAudio: " + c->LastError());
  }
  // PA_CONTEXT_IS_GOOD is false once the context has failed or terminated, so a refusal ends the
  // wait early instead of running to the deadline.
  if (!c->WaitUntil([&] { return c->ready() || !PA_CONTEXT_IS_GOOD(pa_context_get_state(c->context_)); }, deadline)) {
    return Fail("could not connect to PulseAudio: " + std::string(kNoAnswer));
  }
  if (!c->ready()) return Fail("could not connect to PulseAudio: " + c->LastError());
  return c;
}

PulseConnection::~PulseConnection() {
  if (context_ != nullptr) {
    Lock lock(*this);
    // The callback is cleared first, so the disconnect's own state changes no longer reach this
    // object.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) {
    pa_threaded_mainloop_stop(loop_);  // joins the thread; a loop never started stops at once
    pa_threaded_mainloop_free(loop_);
  }
}

Status PulseConnection::Finish(pa_operation* op, Deadline deadline) {
  if (op == nullptr) return Fail(LastError());
  // The lock is held here, so the operation cannot change state before this callback is in place.
  pa_operation_set_state_callback(op, &SignalCallback<pa_operation>, this);
  const bool answered = WaitUntil([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline);
  pa_operation_set_state_callback(op, nullptr, nullptr);
  // a cancelled operation never calls its callback, whose answer may be
  // gone once this returns
  if (!answered) pa_operation_cancel(op);
  // The state is read after any cancel, so an operation that was cancelled never counts as done.
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  if (!answered) return Fail(kNoAnswer);
  if (!done) return Fail(LastError());
  return Ok();
}

}  // namespace desktop::platform::audio::internal
