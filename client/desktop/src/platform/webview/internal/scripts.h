// The scripts the host injects into every page before the page's own run.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace desktop::platform::webview::internal {

// The script message handler the scripts post to.
inline constexpr std::string_view kMessageHandler = "kivo";

// Defines window.__KIVO__ with invoke(name, args) and listen(event,
// handler), and the delivery function the host calls for every batch of
// events: window.__KIVO__.__deliver(batchJsonText), with the text of
// delivery_batch.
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

// The body of the one fixed function the host calls with each batch, and
// the name of its one argument, which holds delivery_batch's text. The
// function never changes, so the page compiles it once however many batches
// come; a script of its own for each batch was compiled afresh every time
// and kept by the page until a late collection.
inline constexpr std::string_view kDeliveryFunction = "window.__KIVO__&&window.__KIVO__.__deliver(batch)";
inline constexpr std::string_view kDeliveryArgument = "batch";

// The batch as the delivery function takes it: a JSON array with one
// [handler id, event, payload text] for each delivery, in order; the
// handler gets the parsed value of `payload_json`, whatever text it holds
// (passed as a string, never as code). A delivery whose text is not JSON,
// or whose handler throws, is reported on the page's console and the rest
// still arrive. The text is valid UTF-8 without NUL (the payload's invalid
// bytes become U+FFFD).
std::string delivery_batch(std::span<const Delivery> deliveries);

}  // namespace desktop::platform::webview::internal
