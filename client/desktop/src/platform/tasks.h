// The asynchronous task run time of the desktop program: every task runs on
// a thread of its own, so a task that waits (a request waiting up to 10 s for
// its reply, a voice uplink waiting for frames) never keeps another task,
// such as the reader that delivers the reply, from running.
#pragma once

#include <functional>

namespace desktop::platform {

// Starts `task` on a new detached thread; nothing waits for it. Ends the
// program when no thread can be created.
void spawn_task(std::function<void()> task);

}  // namespace desktop::platform
