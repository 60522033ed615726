// The request-line decoder on arbitrary bytes. Besides not crashing, every
// text it accepts must come out as valid UTF-8, whatever bytes went in.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/desktopbridge/bridge/request.h"

namespace {

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80                 ? 1
                    : b >= 0xC2 && b <= 0xDF ? 2
                    : b >= 0xE0 && b <= 0xEF ? 3
                    : b >= 0xF0 && b <= 0xF4 ? 4
                                             : 0;
    if (n == 0 || s.size() - i < n) return false;
    std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using desktopbridge::bridge::request;
  request req;
  if (!desktopbridge::bridge::DecodeRequest(
          std::string_view(reinterpret_cast<const char*>(data), size), &req)) {
    return 0;
  }
  for (const std::string* text :
       {&req.Cmd, &req.Host, &req.Username, &req.Password, &req.OpusB64}) {
    if (!validUTF8(*text)) std::abort();
  }
  if (req.TrustSha256 && !validUTF8(*req.TrustSha256)) std::abort();
  return 0;
}
