// Cuts the bytes of one of a child's output pipes into line events, with a
// bound on the length of a line so that a child cannot make the facility
// hold more than that.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/desktop/src/platform/child_process.h"

namespace desktop::platform::internal {

// The longest line, line feed not counted, that reaches the consumer whole.
inline constexpr std::size_t kMaxLine = std::size_t{256} << 20;

class LineSplitter {
 public:
  // Events of `kind` (kStdout or kStderr) go to `out`; `stream` names the
  // pipe in the report of a dropped line ("standard output"). `out` must
  // outlive the splitter.
  LineSplitter(ChildEvent::Kind kind, std::string stream, const ChildEventHandler* out,
               std::size_t max_line = kMaxLine);

  // Hands on every line that `bytes` completes, its line feed included. A
  // line that grows past the limit is dropped whole: what was held of it is
  // released at once, the rest is skipped up to its line feed, and one
  // kError event says so in its place.
  void Feed(std::string_view bytes);

  // At the end of the pipe: hands on a last line that has no line feed.
  void Flush();

 private:
  ChildEvent::Kind kind_;
  std::string stream_;
  const ChildEventHandler* out_;
  std::size_t max_line_;
  std::string partial_;
  bool dropping_ = false;
};

}  // namespace desktop::platform::internal
