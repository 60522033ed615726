// Text rules of the sidecar's output: lossy UTF-8 decoding, trimming by the
// Unicode White_Space set, and JSON parsing with a bound on nesting.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace desktop::bridge::internal {

// `bytes` as UTF-8 text in which every maximal subpart of an ill-formed
// sequence is replaced by one U+FFFD, as Rust's String::from_utf8_lossy and
// the Unicode "best practice" do: "\xF0\x9F\x98" (a 4-byte sequence cut
// short) is one U+FFFD, "\xC0\xAF" (an overlong form) is two.
std::string utf8_lossy(std::string_view bytes);

// `bytes` themselves when they are well-formed UTF-8 (the usual case, which
// costs no copy), else utf8_lossy(bytes) kept in `*storage`.
std::string_view utf8_view(std::string_view bytes, std::string* storage);

// `text` (well-formed UTF-8) without the characters that have the Unicode
// White_Space property at its start and end: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::string_view trim_white_space(std::string_view text);

// JSON values nested deeper than this are refused: writing or copying a value
// recurses once per level, and a line of nothing but brackets must not be
// able to exhaust a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The deepest nesting of arrays and objects in `text`, counting brackets
// outside strings (exact for valid JSON; only a bound for anything else).
std::size_t json_nesting(std::string_view text);

// Parses `text` as one JSON text (white space may surround the value, nothing
// else may follow it) into `*out`. A NUL byte anywhere or a byte-order mark
// at the start is not JSON (the underlying reader would stop at the one and
// skip the other). On failure returns false and, when `error`
// is not null, describes the fault there.
bool parse_json(std::string_view text, nlohmann::json* out, std::string* error = nullptr);

}  // namespace desktop::bridge::internal
