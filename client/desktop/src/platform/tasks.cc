#include "client/desktop/src/platform/tasks.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace desktop::platform {

void spawn_task(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace desktop::platform
