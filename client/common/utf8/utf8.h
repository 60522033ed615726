// The one rule by which the client tells valid UTF-8 from bytes to replace:
// shared by the JSON writer, the request decoder, the log quoting and the
// desktop's lossy decoding of the sidecar's output.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivo::utf8 {

// What a byte allows as the start of a sequence: its length (0 for a byte
// that starts none: a continuation byte, 0xC0, 0xC1, 0xF5 to 0xFF) and the
// range its second byte must lie in, which shuts out overlong forms,
// surrogates and values above U+10FFFF. Every later byte lies in 0x80..0xBF.
struct Lead {
  std::size_t length;
  unsigned char second_lo;
  unsigned char second_hi;
};

constexpr Lead LeadOf(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // overlong below
  if (b == 0xED) return {3, 0x80, 0x9F};  // surrogates above
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};  // overlong below
  if (b == 0xF4) return {4, 0x80, 0x8F};  // past U+10FFFF above
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// Length (1 to 4) of the valid UTF-8 sequence that starts the non-empty `s`,
// or 0 when `s` does not start with one: a stray continuation byte, a lead
// byte without all its continuation bytes, an overlong form, a surrogate or
// a value above U+10FFFF.
std::size_t SequenceLength(std::string_view s);

}  // namespace kivo::utf8
