// Page messages and URL rules on arbitrary bytes: the first byte picks the
// decoder. Nothing may crash, hang or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/desktop/src/platform/webview/access.h"
#include "client/desktop/src/platform/webview/message.h"

using namespace desktop::platform::webview;

// The first byte only picks the target (modulo 3) and the rest is the input. An empty input has no
// selector byte, so it returns at once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Built once, on the first call, from one fixed capability. value() assumes that this capability
  // always resolves.
  static const AccessRights rights = [] {
    Capability c;
    c.windows = {"main"};
    c.permissions = {"core:default", "opener:default", "shell:allow-execute"};
    c.urls = {"mailto:*", "tel:*", "http://*", "https://*"};
    c.programs = {{"binaries/kivo-bridge", true}};
    auto sets = standard_permission_sets();
    return AccessRights::Resolve(sets, std::span(&c, 1)).value();
  }();
  switch (data[0] % 3) {
    case 0: {
      auto m = decode_page_message(text);
      if (m.ok()) {
        // Dumps every decoded JSON argument value, checking that encode_answer accepts whatever
        // the parser produced.
        if (auto* args = std::get_if<nlohmann::json>(&m.value().arguments)) (void)encode_answer(true, *args);
        (void)find_host_operation(m.value().cmd);
      }
      break;
    }
    case 1:
      (void)rights.AllowsUrl(text, Caller{"main", true});
      break;
    // Both the program rule and the bare pattern matcher take the same arbitrary text.
    default:
      (void)rights.AllowsProgram(text, true, Caller{"main", true});
      (void)matches_pattern(text, "main");
      break;
  }
  return 0;
}
