// Threads of the desktop program and its asynchronous task run time: every
// task runs on a thread of its own, so a task that waits (a request waiting
// up to 10 s for its reply, a voice uplink waiting for frames) never keeps
// another task, such as the reader that delivers the reply, from running.
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace desktop::platform {

// Writes why no thread could be created and ends the program: nothing in it
// is written to survive a thread that never ran.
[[noreturn]] void thread_start_failed(const std::system_error& error);

// Starts `body(args...)` on a new thread; ends the program when no thread
// can be created.
template <class Body, class... Args>
std::thread start_thread(Body&& body, Args&&... args) {
  try {
    return std::thread(std::forward<Body>(body), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    thread_start_failed(e);
  }
}

// Starts `task` on a new detached thread; nothing waits for it. Ends the
// program when no thread can be created.
void spawn_task(std::function<void()> task);

}  // namespace desktop::platform
