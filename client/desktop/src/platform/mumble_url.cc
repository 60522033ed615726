#include "client/desktop/src/platform/mumble_url.h"

#include <optional>

#include "client/common/utf8/utf8.h"

namespace desktop::platform {
namespace {

constexpr std::string_view kScheme = "mumble://";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_text(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    const auto b = static_cast<unsigned char>(s[at]);
    if (b < 0x20 || b == 0x7F) return false;  // control characters
    const std::size_t n = kivo::utf8::SequenceLength(s.substr(at));
    if (n == 0) return false;
    at += n;
  }
  return true;
}

// The percent-decoded `s`, or nullopt for a broken escape or a result that
// is not clean UTF-8.
std::optional<std::string> decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size(); ++at) {
    if (s[at] != '%') {
      out += s[at];
      continue;
    }
    if (at + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[at + 1]), lo = hex_value(s[at + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    at += 2;
  }
  if (!valid_text(out)) return std::nullopt;
  return out;
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Characters a host may hold as it stands: letters, digits and the few
// signs a registered name uses (escapes are decoded and checked after).
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '%';
}

Result<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return kMumbleDefaultPort;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || s.size() > 5) return Fail("the port is not a number from 1 to 65535");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return Fail("the port is not a number from 1 to 65535");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<MumbleUrl> parse_mumble_url(std::string_view text) {
  if (text.size() > kMumbleUrlMaxLength) return Fail("the link is too long");
  if (!iequals_prefix(text, kScheme)) return Fail("it is not a mumble:// link");
  std::string_view rest = text.substr(kScheme.size());

  MumbleUrl link;
  std::string_view query;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest, path;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }

  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // the password after the colon is dropped unread
    auto user = decode(userinfo.substr(0, userinfo.find(':')));
    if (!user) return Fail("the user name is not valid");
    link.username = std::move(*user);
  }

  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("the IPv6 address has no closing bracket");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return Fail("the host is not valid");
    if (!after.empty()) port = after.substr(1);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos ||
        host.find(':') == std::string_view::npos) {
      return Fail("the IPv6 address is not valid");
    }
    link.host = std::string(host);
  } else {
    if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return Fail("the link names no server");
    for (char c : host) {
      if (!host_char(c)) return Fail("the host is not valid");
    }
    auto decoded = decode(host);
    if (!decoded || decoded->find_first_of(" /?#@:[]") != std::string::npos) return Fail("the host is not valid");
    link.host = std::move(*decoded);
  }
  auto parsed_port = parse_port(port);
  if (!parsed_port.ok()) return Fail(parsed_port.error());
  link.port = parsed_port.value();

  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.empty()) continue;
    auto name = decode(segment);
    if (!name || name->empty()) return Fail("a channel name in the link is not valid");
    link.channel.push_back(std::move(*name));
  }

  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view member = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!member.starts_with("version=")) continue;
    auto version = decode(member.substr(8));
    if (!version || version->find_first_not_of("0123456789.") != std::string::npos) {
      return Fail("the version in the link is not valid");
    }
    link.version = std::move(*version);
  }
  return link;
}

}  // namespace desktop::platform
