// Arbitrary bytes as the "data" text of a list reply (first byte even), or as
// a JSON value of any kind (first byte odd). A parsed list must be writable
// as JSON again, as the page gets it.
#include <cstdlib>
#include <string>

#include "client/desktop/src/bridge/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  nlohmann::json input = text;
  if (data[0] & 1) {
    input = nlohmann::json::parse(text, nullptr, false);
    if (input.is_discarded()) return 0;
  }
  auto result = desktop::bridge::parse_list_data(input);
  if (result.ok()) {
    (void)result.value().dump();  // throws (and so fails) on text that is not UTF-8
  } else if (result.error().rfind("sidecar returned malformed JSON: ", 0) != 0) {
    std::abort();
  } else {
    (void)nlohmann::json(result.error()).dump();
  }
  return 0;
}
