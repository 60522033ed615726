// The one rule by which the client tells valid UTF-8 from bytes to replace:
// shared by the JSON writer, the request decoder and the log quoting.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivo::utf8 {

// Length (1 to 4) of the valid UTF-8 sequence that starts the non-empty `s`,
// or 0 when `s` does not start with one: a stray continuation byte, a lead
// byte without all its continuation bytes, an overlong form, a surrogate or
// a value above U+10FFFF.
std::size_t SequenceLength(std::string_view s);

}  // namespace kivo::utf8
