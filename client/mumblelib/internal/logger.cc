/*
 * Formats log lines: a timestamp, level and message followed by key=value attributes, where text
 * values pass a quoting rule built on a small UTF-8 decoder and a printability test. Logger reads
 * its clock, breaks the time down in the local zone, builds the whole line with FormatLine and
 * hands it to its sink in one call; Stderr wires the system clock to standard error.
 */
#include "client/mumblelib/internal/logger.h"

#include <unistd.h>

#include <cstdio>

#include "client/common/fd/fd.h"
#include "client/common/utf8/utf8.h"

namespace mumblelib::internal {

namespace {

// Decodes one UTF-8 sequence at the start of s; 0 when it is not valid.
std::size_t DecodeUTF8(std::string_view s, char32_t* cp) {
  std::size_t len = kivo::utf8::SequenceLength(s);
  if (len == 0) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The lead byte keeps 7-len bits, e.g. len 2 masks with 0x1F; C3 BC gives 0x03<<6 | 0x3C = 0xFC.
  char32_t v = len == 1 ? b(0) : b(0) & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) v = v << 6 | (b(i) & 0x3F);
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
    // Checked on the raw byte: a blank, '=' or '"' would make the value ambiguous inside a
    // key=value line, while a backslash alone does not force quotes.
    if (c == ' ' || c == '=' || c == '"') return true;
    char32_t cp;
    std::size_t n = DecodeUTF8(text.substr(i), &cp);
    if (n == 0 || !Prints(cp)) return true;
    i += n;
  }
  return false;
}

void AppendHex(std::string* out, const char* prefix, int digits, unsigned long v) {
  // The longest output, \U with 8 digits, takes 10 characters plus the terminator.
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
    // An invalid byte is escaped alone and the scan moves one byte on, so decoding resumes at the
    // next byte.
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
          // Printable characters are copied as their original bytes.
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
  // tm counts years from 1900 and months from 0, hence the offsets.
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
                  (void)kivo::fd::WriteAll(STDERR_FILENO, line);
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
  // to_time_t drops the sub-second part, so the stamp shows whole seconds; localtime_r fills a
  // caller-owned tm, so concurrent calls share no buffer.
  std::time_t t = std::chrono::system_clock::to_time_t(clock_());
  std::tm local{};
  localtime_r(&t, &local);
  sink_(FormatLine(local, level, msg, std::span<const Attr>(attrs.begin(), attrs.size())));
}

}  // namespace mumblelib::internal
