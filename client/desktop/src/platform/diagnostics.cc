/*
 * Keeps one process-wide line sink behind a mutex. write_line copies the shared_ptr under the lock
 * and calls the sink outside it, so a slow sink never holds up set_line_sink, and a sink replaced
 * during a call stays alive until that call returns.
 */
#include "client/desktop/src/platform/diagnostics.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "client/common/fd/fd.h"

namespace desktop::platform {
namespace {

std::mutex sink_mu;
std::shared_ptr<const LineSink> current_sink;  // null: standard error

}  // namespace

void write_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::shared_ptr<const LineSink> sink;
  {
    std::lock_guard lock(sink_mu);
    sink = current_sink;
  }
  if (sink) {
    (*sink)(line);
  } else {
    (void)kivo::fd::WriteAll(STDERR_FILENO, line);  // a failure has nowhere left to go
  }
}

LineSink set_line_sink(LineSink sink) {
  // An empty function becomes null, so write_line falls back to standard error.
  auto next = sink ? std::make_shared<const LineSink>(std::move(sink)) : nullptr;
  std::shared_ptr<const LineSink> previous;
  {
    std::lock_guard lock(sink_mu);
    previous = std::exchange(current_sink, std::move(next));
  }
  return previous ? *previous : LineSink();
}

}  // namespace desktop::platform
