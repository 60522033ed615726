/*
 * Parses and prints semantic versions, and derives the first address a window loads. SemVer::Parse
 * cuts off the "+build" part first, then the "-pre-release" part, then requires exactly three
 * dot-separated numbers; ToString writes the same parts back in that order. start_url uses the
 * development server's address or the embedded origin, depending on the page source.
 */
#include "client/desktop/src/platform/webview/context.h"

#include <charconv>

namespace desktop::platform::webview {
namespace {

bool is_identifier_char(char c) {
  // Only ASCII letters, digits and "-" are accepted, so "_" or a space rejects the identifier.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part rejects "", "a..b" and a leading or trailing dot.
    if (part.empty()) return false;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool parse_number(std::string_view text, std::uint64_t* out) {
  if (text.empty()) return false;
  // no leading zeros
  if (text.size() > 1 && text[0] == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars reports out of range for values above the uint64 maximum, so
  // "99999999999999999999.0.0" fails here.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<SemVer> SemVer::Parse(std::string_view text) {
  const std::string bad = "host: invalid semantic version " + std::string(text);
  SemVer v;
  // The build part is cut first because it may itself contain "-": "1.0.0-rc+b-1" gives build
  // "b-1" and pre-release "rc".
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1))) return Fail(bad);
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  // The first "-" left starts the pre-release, so "-1.0.0" leaves an empty core with no dot and
  // fails.
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!valid_identifiers(text.substr(dash + 1))) return Fail(bad);
    v.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  std::size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return Fail(bad);
  std::size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return Fail(bad);
  if (!parse_number(text.substr(0, d1), &v.major)) return Fail(bad);
  if (!parse_number(text.substr(d1 + 1, d2 - d1 - 1), &v.minor)) return Fail(bad);
  if (!parse_number(text.substr(d2 + 1), &v.patch)) return Fail(bad);
  return v;
}

std::string SemVer::ToString() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::string start_url(const AppContext& context, const WindowSettings& window) {
  if (const auto* dev = std::get_if<DevServer>(&context.page)) {
    std::string base = dev->url;
    if (base.empty() || base.back() != '/') base.push_back('/');
    // The default "index.html" maps to the server's base address itself, with no path added.
    return window.url == "index.html" ? base : base + window.url;
  }
  return std::string(kEmbeddedOrigin) + "/" + window.url;
}

}  // namespace desktop::platform::webview
