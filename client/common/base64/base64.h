// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), as voice
// frames and pictures are carried in JSON text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::base64 {

// The encoded text of `bytes`: 4 characters for every started group of 3
// bytes, the last group padded with "=" or "==".
std::string Encode(std::span<const std::uint8_t> bytes);

// Decodes `text` into `*out` and returns true, or returns false (with `*out`
// emptied) unless `text` is exactly what Encode would give for some bytes: a
// multiple of 4 characters from the standard alphabet, "=" only as the one or
// two last characters, unused bits of the last character zero. White space,
// line breaks and the URL-safe alphabet are refused like any other stray
// character. The empty text decodes to no bytes.
bool Decode(std::string_view text, std::vector<std::uint8_t>* out);

}  // namespace kivo::base64
