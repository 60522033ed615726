// Decode on arbitrary text; whatever it accepts must encode back to the same
// text, since the strict decoder accepts exactly one spelling per byte string.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/base64/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::uint8_t> bytes;
  if (kivo::base64::Decode(text, &bytes)) {
    if (kivo::base64::Encode(bytes) != text) std::abort();
  } else if (!bytes.empty()) {
    std::abort();
  }
  return 0;
}
