#include "client/desktop/src/platform/webview/internal/scripts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace desktop::platform::webview::internal {
namespace {

using nlohmann::json;

// The batch reaches the page as a GVariant string, which must be valid
// UTF-8 without NUL, and is read there with JSON.parse: whatever the
// payload text holds, the page gets it back unchanged as a string (invalid
// bytes as U+FFFD), in order, beside its handler id and event name.
TEST(DeliveryBatch, CarriesEveryDeliveryInOrderAsParseableText) {
  const std::string awkward = std::string("'\"\\</script>\xE2\x80\xA8\n") + std::string(1, '\0') + "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::vector<Delivery> deliveries;
    json expected;
  } cases[] = {
      {"none", {}, json::array()},
      {"one voice packet",
       {{7, "kivo://event", R"({"data":"AAE=","event":"voice_packet","sequence":3})"}},
       json::array({json::array({7, "kivo://event", R"({"data":"AAE=","event":"voice_packet","sequence":3})"})})},
      {"several, in order, awkward text and invalid bytes",
       {{2, "a", awkward}, {1, "b\xFF", "{\"s\":\"\xC3\x28\"}"}, {2, "a", "not json"}},
       json::array({json::array({2, "a", awkward}), json::array({1, "b\xEF\xBF\xBD", "{\"s\":\"\xEF\xBF\xBD(\"}"}),
                    json::array({2, "a", "not json"})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string batch = delivery_batch(c.deliveries);
    EXPECT_EQ(batch.find('\0'), std::string::npos);
    json parsed;
    ASSERT_NO_THROW(parsed = json::parse(batch));  // which also refuses invalid UTF-8
    EXPECT_EQ(parsed, c.expected);
  }
}

}  // namespace
}  // namespace desktop::platform::webview::internal
