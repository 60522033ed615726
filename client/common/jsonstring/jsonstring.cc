#include "client/common/jsonstring/jsonstring.h"

#include <cstdint>

#include "client/common/utf8/utf8.h"

namespace kivo::jsonstring {

void Append(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\t': out->append("\\t"); break;
        case '\n': out->append("\\n"); break;
        case '\f': out->append("\\f"); break;
        case '\r': out->append("\\r"); break;
        case '<': out->append("\\u003c"); break;
        case '>': out->append("\\u003e"); break;
        case '&': out->append("\\u0026"); break;
        default:
          if (c < 0x20) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = kivo::utf8::SequenceLength(text.substr(i));
    if (n == 0) {
      out->append("\\ufffd");
      // Only one byte is skipped, so each following byte is tried again as a lead. That makes
      // "\xE2\x82" give two replacements.
      ++i;
      continue;
    }
    std::string_view seq = text.substr(i, n);
    // The sequence is already known to be valid, so U+2028 and U+2029 can be matched by their
    // three encoded bytes.
    if (seq == "\xE2\x80\xA8") {
      out->append("\\u2028");
    } else if (seq == "\xE2\x80\xA9") {
      out->append("\\u2029");
    } else {
      out->append(seq);
    }
    i += n;
  }
  out->push_back('"');
}

}  // namespace kivo::jsonstring
