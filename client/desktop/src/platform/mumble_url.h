// mumble:// links, the address form Mumble servers publish: what a link
// names (server, user name, channel path), read from text that comes from
// outside the program (a web page, another program's command line).
//
//   mumble://[user[:password]@]host[:port][/channel/path][?version=X.Y.Z]
//
// A password in a link is read past and dropped: it is never returned.
// Errors are a Result whose text says, for people, what is wrong with the
// link; the text never repeats the link itself, which may hold a password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/desktop/src/platform/result.h"

namespace desktop::platform {

inline constexpr std::uint16_t kMumbleDefaultPort = 64738;
// A longer text is refused before it is looked at.
inline constexpr std::size_t kMumbleUrlMaxLength = 2048;

struct MumbleUrl {
  std::string host;  // an IPv6 address without its brackets
  std::uint16_t port = kMumbleDefaultPort;
  std::string username;              // empty when the link names none
  std::vector<std::string> channel;  // path from the root channel, decoded
  std::string version;               // the "version" query value, or empty
};

// Parses `text`. The scheme is matched without regard to case; user name,
// host and channel names are percent-decoded and must be UTF-8 without
// control characters; empty path segments are skipped; query members other
// than "version" and a fragment are ignored.
Result<MumbleUrl> parse_mumble_url(std::string_view text);

}  // namespace desktop::platform
