#include "client/desktop/src/platform/internal/line_splitter.h"

#include <algorithm>
#include <utility>

namespace desktop::platform::internal {
namespace {

std::string size_text(std::size_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

LineSplitter::LineSplitter(ChildEvent::Kind kind, std::string stream, const ChildEventHandler* out,
                           std::size_t max_line)
    : kind_(kind), stream_(std::move(stream)), out_(out), max_line_(max_line) {}

void LineSplitter::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const bool ends_line = nl != std::string_view::npos;
    const std::string_view piece = bytes.substr(0, ends_line ? nl + 1 : bytes.size());
    bytes.remove_prefix(piece.size());
    if (!dropping_ && partial_.size() + piece.size() - (ends_line ? 1 : 0) > max_line_) {
      dropping_ = true;
      std::string().swap(partial_);
      std::string report = "dropped a line of " + stream_ + " longer than " + size_text(max_line_);
      (*out_)(ChildEvent{ChildEvent::Kind::kError, std::move(report)});
    }
    if (!dropping_) {
      // grown by doubling, but never past what one line may hold
      const std::size_t need = partial_.size() + piece.size();
      if (need > partial_.capacity()) {
        partial_.reserve(std::min(std::max(need, 2 * partial_.capacity()), max_line_ + 1));
      }
      partial_.append(piece);
    }
    if (!ends_line) continue;
    if (dropping_) dropping_ = false;
    else Flush();
  }
}

void LineSplitter::Flush() {
  dropping_ = false;
  if (partial_.empty()) return;
  (*out_)(ChildEvent{kind_, std::move(partial_)});
  partial_ = std::string();
}

}  // namespace desktop::platform::internal
