// Outside files the identity section opens: PKCS#12 with a passphrase, and
// the identity file's PEM text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/desktop/src/platform/identity/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // the first byte splits a passphrase off the front
  const std::size_t split = size > 0 ? data[0] % (size + 1) : 0;
  (void)desktop::platform::identity::ParsePkcs12(bytes.substr(split), bytes.substr(0, split));
  (void)desktop::platform::identity::ParseIdentityPem(bytes);
  return 0;
}
