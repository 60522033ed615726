// Arbitrary pipe bytes, fed in pieces of varying length, against the line
// rule written out plainly: the first byte sets the longest line (0 to 63),
// the second the piece lengths. The splitter's events must be exactly the
// lines no longer than that, in order, and one report for each longer one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/desktop/src/platform/internal/line_splitter.h"

using desktop::platform::ChildEvent;
using Events = std::vector<std::pair<ChildEvent::Kind, std::string>>;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = data[0] % 64, stride = data[1] % 16 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  Events expected;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t nl = bytes.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    const std::size_t content = (nl == std::string_view::npos ? bytes.size() : nl) - at;
    if (content > limit) expected.emplace_back(ChildEvent::Kind::kError, "");
    else expected.emplace_back(ChildEvent::Kind::kStdout, std::string(bytes.substr(at, end - at)));
    at = end;
  }

  Events got;
  const desktop::platform::ChildEventHandler record = [&](ChildEvent e) {
    got.emplace_back(e.kind, e.kind == ChildEvent::Kind::kError ? "" : std::move(e.text));
  };
  desktop::platform::internal::LineSplitter splitter(ChildEvent::Kind::kStdout, "standard output", &record, limit);
  for (std::size_t at = 0; at < bytes.size(); at += stride) splitter.Feed(bytes.substr(at, stride));
  splitter.Flush();
  if (got != expected) std::abort();
  return 0;
}
