#include "client/mumblelib/internal/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace mumblelib::internal {

namespace {

// Decodes one UTF-8 sequence at the start of s; 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t DecodeUTF8(std::string_view s, char32_t* cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || len > s.size()) return 0;
  if (len == 1) {
    *cp = c;
    return 1;
  }
  char32_t v = c & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = v << 6 | (b(i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// Control characters, separators other than the blank, invisible format
// characters and the two non-characters at the end of the basic plane.
bool Prints(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x3000 || cp == 0xFEFF) return false;
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return false;
  if ((cp >= 0x205F && cp <= 0x2064) || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  return cp != 0xFFFE && cp != 0xFFFF;
}

bool NeedsQuotes(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ' ' || c == '=' || c == '"') return true;
    char32_t cp;
    std::size_t n = DecodeUTF8(text.substr(i), &cp);
    if (n == 0 || !Prints(cp)) return true;
    i += n;
  }
  return false;
}

void AppendHex(std::string* out, const char* prefix, int digits, unsigned long v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*lx", prefix, digits, v);
  out->append(buf);
}

}  // namespace

void AppendValue(std::string* out, std::string_view text) {
  if (!NeedsQuotes(text)) {
    out->append(text);
    return;
  }
  out->push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = DecodeUTF8(text.substr(i), &cp);
    if (n == 0) {
      AppendHex(out, "\\x", 2, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\a': out->append("\\a"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\v': out->append("\\v"); break;
      default:
        if (cp < 0x80 && !Prints(cp)) {
          AppendHex(out, "\\x", 2, cp);
        } else if (!Prints(cp)) {
          AppendHex(out, cp > 0xFFFF ? "\\U" : "\\u", cp > 0xFFFF ? 8 : 4, cp);
        } else {
          out->append(text.substr(i, n));
        }
    }
    i += n;
  }
  out->push_back('"');
}

std::string FormatLine(const std::tm& local, std::string_view level, std::string_view msg,
                       std::span<const Attr> attrs) {
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line.append(level).append(" ").append(msg);
  for (const Attr& a : attrs) {
    line.append(" ").append(a.key).append("=");
    if (a.text) {
      AppendValue(&line, a.value);
    } else {
      line.append(a.value);
    }
  }
  line.push_back('\n');
  return line;
}

Logger Logger::Stderr() {
  return Logger([] { return std::chrono::system_clock::now(); },
                [](std::string_view line) {
                  // Each line is written by one write call so that threads
                  // never interleave inside a line; a short write goes on.
                  while (!line.empty()) {
                    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return;
                    line.remove_prefix(static_cast<std::size_t>(n));
                  }
                });
}

void Logger::Info(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Write("INFO", msg, attrs);
}

void Logger::Warn(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Write("WARN", msg, attrs);
}

void Logger::Write(std::string_view level, std::string_view msg,
                   std::initializer_list<Attr> attrs) const {
  std::time_t t = std::chrono::system_clock::to_time_t(clock_());
  std::tm local{};
  localtime_r(&t, &local);
  sink_(FormatLine(local, level, msg, std::span<const Attr>(attrs.begin(), attrs.size())));
}

}  // namespace mumblelib::internal
