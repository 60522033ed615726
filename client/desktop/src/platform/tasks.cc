#include "client/desktop/src/platform/tasks.h"

#include <cstdio>
#include <cstdlib>

namespace desktop::platform {

void thread_start_failed(const std::system_error& error) {
  std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
  std::abort();
}

void spawn_task(std::function<void()> task) { start_thread(std::move(task)).detach(); }

}  // namespace desktop::platform
