/*
 * Decodes one request line, a JSON object or the literal null, into a request. A single-pass
 * parser looks each member's key up in kFields, exactly and then case-folded, and stores the value
 * through the matching member pointer. Members with unknown keys are checked by skipValue and
 * dropped. Strings are unescaped, surrogate pairs joined, and ill-formed UTF-8 bytes replaced by
 * U+FFFD; anything but blanks after the value fails the line.
 */
#include "client/desktopbridge/bridge/request.h"

#include <charconv>
#include <string>
#include <vector>

#include "client/common/utf8/utf8.h"

namespace desktopbridge::bridge {
namespace {

// The bytes of U+FFFD.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Positional initialisation fills text, integer, flag and optionalText in that order, so the
// nullptrs in kFields pick which one pointer an entry sets.
struct field {
  std::string_view key;
  std::string request::*text = nullptr;
  std::int64_t request::*integer = nullptr;
  bool request::*flag = nullptr;
  std::optional<std::string> request::*optionalText = nullptr;
};

// Text entries take strings, integer entries whole numbers, flag entries true or false, and
// trust_sha256 a string that also marks its optional as set.
const field kFields[] = {
    {"cmd", &request::Cmd},
    {"id", nullptr, &request::ID},
    {"host", &request::Host},
    {"port", nullptr, &request::Port},
    {"username", &request::Username},
    {"password", &request::Password},
    {"mute", nullptr, nullptr, &request::Mute},
    {"deaf", nullptr, nullptr, &request::Deaf},
    {"enabled", nullptr, nullptr, &request::Enabled},
    {"opus_b64", &request::OpusB64},
    {"target", nullptr, &request::Target},
    {"message", &request::Message},
    {"last", nullptr, nullptr, &request::Last},
    {"channel_id", nullptr, &request::ChannelID},
    {"trust_sha256", nullptr, nullptr, nullptr, &request::TrustSha256},
    {"client_cert_file", &request::ClientCertFile},
};

// Lower-cases ASCII letters and reads U+017F (long s) as "s": the case
// folding under which a key still names a field.
std::string foldKey(std::string_view key) {
  // Works byte by byte and copies other non-ASCII bytes unchanged: "CMD" folds to "cmd" and "ho" +
  // U+017F + "t" to "host", while other letters outside ASCII never match a key.
  std::string folded;
  folded.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      folded += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      folded += 's';
      ++i;
    } else {
      folded += c;
    }
  }
  return folded;
}

const field* lookup(std::string_view key) {
  for (const field& f : kFields) {
    if (f.key == key) return &f;
  }
  const std::string folded = foldKey(key);
  for (const field& f : kFields) {
    if (f.key == folded) return &f;
  }
  return nullptr;
}

void appendCodePoint(std::string* out, std::uint32_t cp) {
  // Picks 1 to 4 bytes by range; for example 0xE9 is below 0x800 and becomes 0xC3 0xA9.
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | cp >> 6);
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | cp >> 12);
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | cp >> 18);
    *out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A strict single-pass JSON reader over one line; every method returns false
// at the first byte that breaks the grammar.
class parser {
 public:
  explicit parser(std::string_view in) : in_(in) {}

  // A top-level null succeeds without touching *out; an array, string or number at the top fails.
  bool decode(request* out) {
    skipSpace();
    if (in_.substr(pos_, 4) == "null") {
      pos_ += 4;
    } else if (!object(out)) {
      return false;
    }
    skipSpace();
    // data after the value
    return pos_ == in_.size();
  }

 private:
  // Bytes are read as unsigned so those from 0x80 up compare as 128..255, and -1 marks the end so
  // no character can match there.
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }

  bool consume(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++pos_;
    return true;
  }

  void skipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool word(std::string_view w) {
    if (in_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // A trailing comma fails because memberKey then needs a string; a repeated key is stored again,
  // so its last non-null value wins.
  bool object(request* out) {
    if (!consume('{')) return false;
    skipSpace();
    if (consume('}')) return true;
    for (;;) {
      std::string key;
      if (!memberKey(&key)) return false;
      skipSpace();
      const field* f = lookup(key);
      if (!(f ? member(*f, out) : skipValue())) return false;
      skipSpace();
      if (consume('}')) return true;
      if (!consume(',')) return false;
      skipSpace();
    }
  }

  // A string, blanks and the colon that follows it.
  bool memberKey(std::string* key) {
    if (!string(key)) return false;
    skipSpace();
    return consume(':');
  }

  bool member(const field& f, request* out) {
    // null leaves the field as it was, for every kind of field.
    if (word("null")) return true;
    if (f.text || f.optionalText) {
      std::string text;
      // A text field given any non-string value fails the whole line.
      if (!string(&text)) return false;
      if (f.text) {
        out->*f.text = std::move(text);
      } else {
        out->*f.optionalText = std::move(text);
      }
      return true;
    }
    if (f.flag) {
      if (word("true")) {
        out->*f.flag = true;
        return true;
      }
      if (!word("false")) return false;
      out->*f.flag = false;
      return true;
    }
    std::string_view literal;
    bool integral = false;
    // from_chars only sees a literal the grammar has accepted, such as "-0" giving 0; "1.0" and
    // "1e2" are refused even though their values are whole.
    if (!number(&literal, &integral)) return false;
    // a fraction or an exponent
    if (!integral) return false;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
    // out of the signed 64-bit range
    if (ec != std::errc() || end != literal.data() + literal.size()) return false;
    out->*f.integer = v;
    return true;
  }

  // Any value, checked and dropped. Containers are tracked on a stack, not by
  // recursion, so nesting depth costs only a byte per level.
  bool skipValue() {
    // open holds the closers still owed, innermost last: for {"a":[1]} it holds } then ], the 1 is
    // a scalar, and the inner loop matches ] and } before finding it empty.
    std::vector<char> open;
    for (;;) {
      if (consume('{')) {
        skipSpace();
        if (!consume('}')) {
          open.push_back('}');
          if (!memberKey(nullptr)) return false;
          skipSpace();
          continue;
        }
      } else if (consume('[')) {
        skipSpace();
        if (!consume(']')) {
          open.push_back(']');
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // Runs after each finished value: a comma starts the next element or member of the innermost
      // container, its closer finishes that container as a value in turn, and anything else fails.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (consume(',')) {
          skipSpace();
          if (open.back() == '}' && !memberKey(nullptr)) return false;
          skipSpace();
          break;
        }
        if (!consume(open.back())) return false;
        open.pop_back();
      }
    }
  }

  // Dispatches on the first byte; anything not a string, true, false or null goes to number, which
  // rejects it unless it starts with - or a digit.
  bool scalar() {
    switch (peek()) {
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: {
        std::string_view literal;
        bool integral;
        return number(&literal, &integral);
      }
    }
  }

  bool digits() {
    const std::size_t start = pos_;
    while (peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(std::string_view* literal, bool* integral) {
    const std::size_t start = pos_;
    consume('-');
    // A leading 0 ends the integer part, so "01" reads as 0 and leaves 1 for the caller to reject;
    // otherwise peek must see 1-9 before digits runs.
    if (!consume('0') && !(peek() >= '1' && peek() <= '9' && digits())) return false;
    *integral = true;
    // Fraction and exponent each need at least one digit, so "1." and "1e" fail.
    if (consume('.')) {
      *integral = false;
      if (!digits()) return false;
    }
    if (consume('e') || consume('E')) {
      *integral = false;
      if (!consume('+')) consume('-');
      if (!digits()) return false;
    }
    *literal = in_.substr(start, pos_ - start);
    return true;
  }

  int hex4() {
    // Needs four bytes left, and leaves pos_ unmoved on any failure.
    if (in_.size() - pos_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[pos_ + i];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v << 4 | d;
    }
    pos_ += 4;
    return v;
  }

  // A \u escape after its backslash and "u"; a surrogate pair takes the
  // following escape too, an unpaired surrogate becomes U+FFFD.
  bool unicodeEscape(std::string* out) {
    const int cp = hex4();
    if (cp < 0) return false;
    if (cp < 0xD800 || cp > 0xDFFF) {
      if (out) appendCodePoint(out, static_cast<std::uint32_t>(cp));
      return true;
    }
    if (cp <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
      const std::size_t back = pos_;
      pos_ += 2;
      const int low = hex4();
      if (low >= 0xDC00 && low <= 0xDFFF) {
        if (out) appendCodePoint(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      pos_ = back;
    }
    if (out) *out += kReplacement;
    return true;
  }

  bool escape(std::string* out) {
    const int c = peek();
    ++pos_;
    char plain;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': return unicodeEscape(out);
      default: return false;  // unknown escape, or the line ended
    }
    if (out) *out += plain;
    return true;
  }

  // A JSON string; its decoded text goes to `*out` unless `out` is null.
  bool string(std::string* out) {
    if (!consume('"')) return false;
    for (;;) {
      const int c = peek();
      // unterminated
      if (c < 0) return false;
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!escape(out)) return false;
        continue;
      }
      // a raw control character
      if (c < 0x20) return false;
      // A length of 0 replaces just the one byte and moves on, so each byte of an ill-formed
      // sequence becomes its own U+FFFD.
      const std::size_t n = kivo::utf8::SequenceLength(in_.substr(pos_));
      if (n == 0) {
        if (out) *out += kReplacement;
        ++pos_;
        continue;
      }
      if (out) out->append(in_, pos_, n);
      pos_ += n;
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

// Members are stored as they are read, so on failure *out may already hold values from before the
// bad byte.
bool DecodeRequest(std::string_view line, request* out) { return parser(line).decode(out); }

}  // namespace desktopbridge::bridge
