#include "client/desktop/src/platform/internal/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace desktop::platform::internal {
namespace {

using Kind = ChildEvent::Kind;
using Events = std::vector<std::pair<Kind, std::string>>;

// Feeds `bytes` in two pieces cut at `cut`, then ends the pipe.
Events Split(std::string_view bytes, std::size_t cut, std::size_t max_line) {
  Events got;
  const ChildEventHandler record = [&](ChildEvent e) { got.emplace_back(e.kind, std::move(e.text)); };
  LineSplitter splitter(Kind::kStderr, "standard error", &record, max_line);
  splitter.Feed(bytes.substr(0, cut));
  splitter.Feed(bytes.substr(cut));
  splitter.Flush();
  return got;
}

TEST(LineSplitter, LinesUpToTheLimitArriveWholeAndLongerOnesAreDroppedWithOneReport) {
  const std::pair<Kind, std::string> dropped = {Kind::kError, "dropped a line of standard error longer than 8 bytes"};
  struct Case {
    std::string bytes;
    Events events;
  } cases[] = {
      {"ab\ncd\n", {{Kind::kStderr, "ab\n"}, {Kind::kStderr, "cd\n"}}},
      {"\n\n", {{Kind::kStderr, "\n"}, {Kind::kStderr, "\n"}}},
      {"tail", {{Kind::kStderr, "tail"}}},
      {"12345678\n", {{Kind::kStderr, "12345678\n"}}},  // at the limit; the line feed does not count
      {"12345678", {{Kind::kStderr, "12345678"}}},
      {"123456789\nok\n", {dropped, {Kind::kStderr, "ok\n"}}},
      {"123456789", {dropped}},
      {"a\n" + std::string(40, 'x') + "\n" + std::string(9, 'y') + "\nb",
       {{Kind::kStderr, "a\n"}, dropped, dropped, {Kind::kStderr, "b"}}},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      SCOPED_TRACE(c.bytes + " cut at " + std::to_string(cut));
      EXPECT_EQ(Split(c.bytes, cut, 8), c.events);
    }
  }
}

}  // namespace
}  // namespace desktop::platform::internal
