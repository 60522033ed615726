// The scripts the host injects into every page before the page's own run.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace desktop::platform::webview::internal {

// The script message handler the scripts post to.
inline constexpr std::string_view kMessageHandler = "kivo";

// Defines window.__KIVO__ with invoke(name, args) and listen(event,
// handler), and the delivery function the host calls for every event:
// window.__KIVO__.__deliver(id, event, payloadJsonText).
std::string_view host_api_script();

// The global script objects of the core facilities, URL opening and program
// execution, under window.__KIVO_HOST__ (only with the global-script switch).
std::string_view global_scripts();

// One event for one of the page's handlers.
struct Delivery {
  long long handler_id;
  std::string_view event;
  std::string_view payload_json;
};

// The one script that hands every delivery, in order, to its handler: the
// handler gets the parsed value of `payload_json`, whatever text it holds
// (passed as a string literal, never as code). A delivery whose text is not
// JSON, or whose handler throws, is reported on the page's console and the
// rest still arrive.
std::string delivery_script(std::span<const Delivery> deliveries);

}  // namespace desktop::platform::webview::internal
