// Captures the program's diagnostic lines in a test.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/desktop/src/platform/diagnostics.h"

namespace desktop::platform::testing {

// Records every diagnostic line while it lives, then restores the old sink.
class CapturedLines {
 public:
  CapturedLines() {
    previous_ = set_line_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLines() { set_line_sink(std::move(previous_)); }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LineSink previous_;
};

}  // namespace desktop::platform::testing
