// One connection to the PulseAudio server on libpulse's asynchronous API: a
// threaded main loop, whose thread runs every callback of the connection and
// of its streams, and one context on it.
//
// libpulse objects of a connection are touched only with its loop locked
// (PulseConnection::Lock) or from inside one of its callbacks, which run on
// the loop's thread with the lock held. Waits release the lock while they
// wait and are woken by the callbacks that signal the loop, or by a timer at
// their deadline: a server that has stopped answering (a stopped process
// still accepts on its socket) holds nothing beyond it. A connection on
// which a wait ran out is given up: it is no longer ready().
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <string>

#include "client/desktop/src/platform/result.h"

namespace desktop::platform::audio::internal {

class PulseConnection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Starts a loop and connects a context named `name` to the server that
  // the environment names (PULSE_SERVER, the client configuration), never
  // starting one; fails with "could not connect to PulseAudio: " and
  // libpulse's reason, or kNoAnswer when the server has not answered by
  // `deadline`.
  static Result<std::shared_ptr<PulseConnection>> Open(const char* name, Deadline deadline);

  // The reason of a wait that ran out.
  static constexpr const char* kNoAnswer = "PulseAudio did not answer in time";

  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  // Disconnects and stops the loop's thread. Precondition: not called on
  // that thread, and no stream of the connection is left.
  ~PulseConnection();

  // Holds the loop's lock for its scope. Not to be taken on the loop's own
  // thread (its callbacks hold the lock already).
  class Lock {
   public:
    explicit Lock(const PulseConnection& connection) : loop_(connection.loop_) {
      pa_threaded_mainloop_lock(loop_);
    }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // The rest is called with the loop locked.
  pa_context* context() const { return context_; }
  // True while the context is connected; false for good once the server
  // has gone or refused it, or a wait on it ran out.
  bool ready() const { return !abandoned_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }
  // libpulse's text for the context's last error ("Connection refused").
  std::string LastError() const { return pa_strerror(pa_context_errno(context_)); }

  // Waits until `op` (none when libpulse refused to start it) has finished
  // or was cancelled because the context failed, and releases it; fails
  // with LastError() in the latter two cases, and with kNoAnswer (the
  // operation cancelled, the connection given up) at `deadline`.
  Status Finish(pa_operation* op, Deadline deadline);
  // Waits until `done()` holds, or until `deadline`: then gives the
  // connection up and returns false. Every change `done` reads must signal
  // the loop.
  template <class Done>
  bool WaitUntil(Done done, Deadline deadline) {
    if (done()) return true;
    Alarm alarm(*this, deadline);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        abandoned_ = true;
        return false;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    return true;
  }
  // Wakes the waits; for callbacks on the loop's thread.
  void Signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // A libpulse state callback (of a context, stream or operation; userdata:
  // the connection) that wakes the waits.
  template <class Object>
  static void SignalCallback(Object*, void* connection) {
    static_cast<PulseConnection*>(connection)->Signal();
  }

 private:
  // A timer on the loop that wakes the waits at a deadline; loop locked.
  class Alarm {
   public:
    Alarm(PulseConnection& connection, Deadline deadline);
    ~Alarm();
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

   private:
    PulseConnection& connection_;
    pa_time_event* event_ = nullptr;
  };

  PulseConnection() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool abandoned_ = false;
};

}  // namespace desktop::platform::audio::internal
