/*
 * Turns raw bytes from the sidecar into text: lossy UTF-8 decoding through the lead-byte rules of
 * kivo::utf8, a view that copies only when the input is ill-formed, and trimming of White_Space at
 * both ends. JSON parsing first refuses NUL bytes, a leading byte-order mark and nesting deeper
 * than kMaxJsonDepth, then parses with nlohmann::json, using the throwing form only when the
 * caller wants a message.
 */
#include "client/desktop/src/bridge/internal/text.h"

#include <algorithm>
#include <cstdint>

#include "client/common/utf8/utf8.h"

namespace desktop::bridge::internal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed sequence of `len` bytes at `p`.
std::uint32_t decode_at(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  // 0x7F >> len keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  // For C3 A9: (0xC3 & 0x1F) = 3, then 3 << 6 | 0x29 = 0xE9.
  std::uint32_t c = p[0] & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = c << 6 | (p[k] & 0x3F);
  return c;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // rule.length is 0 for a byte that starts no sequence; second_lo..second_hi bound the second
    // byte, and every later byte must be 0x80..0xBF.
    const kivo::utf8::Lead rule = kivo::utf8::LeadOf(lead);
    std::size_t len = 1;
    // len counts the lead plus the continuation bytes accepted so far and stops at the first byte
    // out of range or at the end of the input.
    while (len < rule.length && i + len < n) {
      const unsigned char c = p[i + len];
      if (c < (len == 1 ? rule.second_lo : 0x80) || c > (len == 1 ? rule.second_hi : 0xBF)) break;
      ++len;
    }
    // F0 9F 98 then end: len is 3, short of 4, so one U+FFFD covers all three bytes. C0 AF: C0 has
    // length 0, so len stays 1 and each byte becomes its own U+FFFD.
    if (rule.length > 0 && len == rule.length) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);  // the maximal subpart read so far
    }
    i += len;
  }
  return out;
}

std::string_view utf8_view(std::string_view bytes, std::string* storage) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    // A result of 0 means the sequence at i is ill-formed; then the whole input, not just the rest
    // from i, is redone by utf8_lossy.
    const std::size_t n = kivo::utf8::SequenceLength(bytes.substr(i));
    if (n == 0) {
      *storage = utf8_lossy(bytes);
      return *storage;
    }
    i += n;
  }
  return bytes;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    // A byte that starts no sequence still counts as one, so the loop ends.
    const std::size_t lead_length = std::max<std::size_t>(kivo::utf8::LeadOf(p[begin]).length, 1);
    const std::size_t len = std::min(lead_length, end - begin);
    if (!is_white_space(decode_at(p + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (p[start] & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(p + start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Only brackets outside strings count, and a closer at depth 0 is ignored rather than going below
// zero.
std::size_t json_nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool parse_json(std::string_view text, nlohmann::json* out, std::string* error) {
  if (const std::size_t nul = text.find('\0'); nul != text.npos) {
    if (error) *error = "NUL byte at offset " + std::to_string(nul);
    return false;
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (error) *error = "byte-order mark before the value";
    return false;
  }
  if (json_nesting(text) > kMaxJsonDepth) {
    if (error) *error = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  // Without an error pointer the non-throwing parse suffices; with one, the exception supplies the
  // message.
  if (error == nullptr) {
    *out = nlohmann::json::parse(text, nullptr, false);
    return !out->is_discarded();
  }
  try {
    *out = nlohmann::json::parse(text);
    return true;
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." without its tag;
    // the reader may quote a broken byte, so the text is made UTF-8 again.
    std::string_view what = e.what();
    // Only a message starting with "[json." loses its tag; anything else is kept whole.
    if (auto tag_end = what.find("] "); what.starts_with("[json.") && tag_end != what.npos) {
      what.remove_prefix(tag_end + 2);
    }
    *error = utf8_lossy(what);
    return false;
  }
}

}  // namespace desktop::bridge::internal
