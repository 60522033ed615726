/*
 * Checks one sequence against LeadOf: the lead byte sets the length and the second byte's range,
 * and every later byte must lie in 0x80..0xBF.
 */
#include "client/common/utf8/utf8.h"

namespace kivo::utf8 {

std::size_t SequenceLength(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const Lead lead = LeadOf(at(0));
  const std::size_t n = lead.length;
  if (n <= 1) return n;
  // This check comes before any byte past the lead is read, so `at` stays in range.
  if (s.size() < n) return 0;
  if (at(1) < lead.second_lo || at(1) > lead.second_hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace kivo::utf8
