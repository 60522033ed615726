// Arbitrary text as a link: the parser must end without a crash, and what it
// accepts must hold only what it promises (a host, clean names, a port).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/desktop/src/platform/mumble_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = desktop::platform::parse_mumble_url(text);
  if (!link.ok()) return 0;
  const auto& l = link.value();
  if (l.host.empty() || l.port == 0) std::abort();
  for (const auto& name : l.channel) {
    if (name.empty()) std::abort();
  }
  if (l.username.size() > size || l.host.size() > size) std::abort();
  return 0;
}
