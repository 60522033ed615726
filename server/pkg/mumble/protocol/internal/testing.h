// Helpers for the protocol modules' tests, fuzz targets and benchmarks:
// byte strings written as hex, and an in-memory stream that can be told to
// hand out its bytes in short reads. Not for production code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "server/pkg/mumble/protocol/stream.h"

namespace mumble::protocol::internal {

// "0A 03 61 62 63" → the five bytes; blanks are ignored.
inline std::vector<std::uint8_t> Hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("Hex: not a hex digit");
  };
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v = nibble(c);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("Hex: odd number of digits");
  return out;
}

// A stream over a fixed input. Each Read hands out at most the next entry of
// `read_sizes` (then at most `max_read`) bytes, so tests can split frames at
// any offset. Every Write call is kept as one entry of `writes`; after
// `fail_writes_with` is set, writes fail with that error instead.
class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> input) : input_(std::move(input)) {}

  Error Read(std::span<std::uint8_t> buf, std::size_t* n) override {
    ++reads;
    if (pos_ == input_.size()) {
      *n = 0;
      return ErrEOF;
    }
    std::size_t limit = max_read;
    if (next_size_ < read_sizes.size()) limit = read_sizes[next_size_++];
    std::size_t count = std::min({buf.size(), input_.size() - pos_, std::max<std::size_t>(limit, 1)});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), count, buf.begin());
    pos_ += count;
    *n = count;
    return Error();
  }

  Error Write(std::span<const std::uint8_t> data) override {
    if (fail_writes_with) return fail_writes_with;
    writes.emplace_back(data.begin(), data.end());
    return Error();
  }

  // Bytes of the input not yet handed out.
  std::size_t remaining() const { return input_.size() - pos_; }

  std::vector<std::size_t> read_sizes;
  std::size_t max_read = SIZE_MAX;
  std::size_t reads = 0;
  std::vector<std::vector<std::uint8_t>> writes;
  Error fail_writes_with;

 private:
  std::vector<std::uint8_t> input_;
  std::size_t pos_ = 0;
  std::size_t next_size_ = 0;
};

}  // namespace mumble::protocol::internal
