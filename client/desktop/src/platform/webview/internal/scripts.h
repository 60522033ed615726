// The scripts the host injects into every page before the page's own run.
#pragma once

#include <string>
#include <string_view>

namespace desktop::platform::webview::internal {

// The script message handler the scripts post to.
inline constexpr std::string_view kMessageHandler = "kivo";

// Defines window.__KIVO__ with invoke(name, args) and listen(event,
// handler), and the delivery function the host calls for every event:
// window.__KIVO__.__deliver(id, event, payloadJsonText).
std::string_view HostApiScript();

// The global script objects of the core facilities, URL opening and program
// execution, under window.__KIVO_HOST__ (only with the global-script switch).
std::string_view GlobalScripts();

// The script that delivers one event: `payload_json` reaches the handler
// `handler_id` as the parsed value, whatever text it holds (it is passed as
// a string literal, never as code).
std::string DeliveryScript(long long handler_id, std::string_view event, std::string_view payload_json);

}  // namespace desktop::platform::webview::internal
