/*
 * Reads the sidecar's output: sidecar_reader builds a handler that passes each child event to
 * handle_child_event. A stdout line is decoded, trimmed and parsed; an object with "type" "event"
 * goes to the voice or bandwidth sink when it matches and then to the page, and one with "type"
 * "response" is handed to the pending slot registered under its id. Stderr and error events become
 * page events; termination drops the child handle, tells the page, and makes the handler ignore
 * every later event.
 */
#include "client/desktop/src/bridge/reader.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "client/common/base64/base64.h"
#include "client/desktop/src/bridge/bridge.h"
#include "client/desktop/src/bridge/internal/text.h"

namespace desktop::bridge {
namespace {

using nlohmann::json;

// A member that is a JSON string, or null.
const std::string* string_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The member `key` when it is an integer in the signed 64-bit range, else 0.
std::int64_t integer_member(const json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end()) return 0;
  // An unsigned value above INT64_MAX, such as 18446744073709551615, gives 0, as does a float, a
  // string or a missing member.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v)
                                                                                       : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// Where one reader hands what it routes besides the page.
struct Sinks {
  VoicePacketSink voice;
  BandwidthSink bandwidth;
  // Used in place of voice for events whose "last" member is true.
  VoicePacketSink last_voice;
};

// Whether the member `key` is the JSON value true.
bool true_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

void route_event(const platform::AppHandle& app, const json& event, const Sinks& sinks) {
  const std::string* kind = string_member(event, "event");
  const std::string* data = string_member(event, "data");
  VoicePacketSink voice = sinks.voice;
  if (sinks.last_voice != nullptr && true_member(event, "last")) voice = sinks.last_voice;
  if (voice != nullptr && kind != nullptr && *kind == "voice_packet" && data != nullptr) {
    std::vector<std::uint8_t> frame;
    // A frame that fails to decode reaches no sink, but the event still goes to the page below.
    if (kivo::base64::Decode(*data, &frame)) {
      voice(app, integer_member(event, "session"), integer_member(event, "sequence"), frame);
    }
  }
  if (sinks.bandwidth != nullptr && kind != nullptr && *kind == "max_bandwidth") {
    // A negative or non-integer maxBandwidth is passed on as 0.
    sinks.bandwidth(app, std::max<std::int64_t>(integer_member(event, "maxBandwidth"), 0));
  }
  (void)emit_page_event(app, event);
}

void route_reply(const platform::AppHandle& app, json reply) {
  auto id = reply.find("id");
  // a non-negative integer that fits in 64 bits
  if (id == reply.end() || !id->is_number_integer()) return;
  if (!id->is_number_unsigned() && id->get<std::int64_t>() < 0) return;
  const auto key = id->get<std::uint64_t>();
  BridgeState& state = bridge_state(app);
  ReplySlot slot;
  {
    std::lock_guard lock(state.pending.mu);
    auto it = state.pending.slots.find(key);
    // An id with no slot, such as one whose request already timed out, is dropped.
    if (it == state.pending.slots.end()) return;
    // The slot is moved out and erased under the lock, and answered only after the lock is
    // released.
    slot = std::move(it->second);
    state.pending.slots.erase(it);
  }
  slot.Send(std::move(reply));
}

void route_output_line(const platform::AppHandle& app, std::string_view bytes, const Sinks& sinks) {
  std::string mended;
  // mended must outlive line, which may point into it when the bytes needed repair.
  const std::string_view line = internal::trim_white_space(internal::utf8_view(bytes, &mended));
  // empty after trimming
  if (line.empty()) return;
  json value;
  // not JSON
  if (!internal::parse_json(line, &value)) return;
  // not an object
  if (!value.is_object()) return;
  const std::string* type = string_member(value, "type");
  if (type == nullptr) return;
  if (*type == "event") {
    route_event(app, value, sinks);
  } else if (*type == "response") {
    route_reply(app, std::move(value));
  }
}

void end_of_process(const platform::AppHandle& app) {
  BridgeState& state = bridge_state(app);
  std::unique_ptr<platform::Child> ended;
  {
    std::lock_guard lock(state.child.mu);
    // The page event below is emitted after the lock is released.
    ended = std::move(state.child.handle);
    ended.reset();  // closes the input pipe before anyone can start anew
  }
  (void)emit_page_event(app, json{{"event", "bridge_terminated"}});
}

}  // namespace

// The sinks are copied once, when the reader is built; later changes to BridgeState do not reach
// this reader.
platform::ChildEventHandler sidecar_reader(platform::AppHandle app) {
  const BridgeState& state = bridge_state(app);
  const VoicePacketSink voice = state.voice;
  const BandwidthSink bandwidth = state.bandwidth;
  const VoicePacketSink last_voice = state.last_voice;
  return
      [app = std::move(app), voice, bandwidth, last_voice, ended = false](const platform::ChildEvent& event) mutable {
        // handle_child_event returns false only for termination, after which every later event is
        // ignored.
        if (!ended) ended = !handle_child_event(app, event, voice, bandwidth, last_voice);
      };
}

bool handle_child_event(const platform::AppHandle& app, const platform::ChildEvent& event, VoicePacketSink voice,
                        BandwidthSink bandwidth, VoicePacketSink last_voice) {
  switch (event.kind) {
    case platform::ChildEvent::Kind::kStdout:
      route_output_line(app, event.text, Sinks{voice, bandwidth, last_voice});
      return true;
    case platform::ChildEvent::Kind::kStderr:
      (void)emit_page_event(app, json{{"event", "bridge_stderr"}, {"message", internal::utf8_lossy(event.text)}});
      return true;
    case platform::ChildEvent::Kind::kError:
      (void)emit_page_event(app, json{{"event", "bridge_error"}, {"message", event.text}});
      return true;
    case platform::ChildEvent::Kind::kTerminated:
      end_of_process(app);
      return false;
  }
  // Reached only for a kind value outside the enumerators.
  return true;
}

platform::Status emit_page_event(const platform::AppHandle& app, const json& payload) {
  std::string text;
  try {
    // dump throws on a string that is not UTF-8; that becomes a failed status instead of an
    // exception.
    text = payload.dump();
  } catch (const json::exception& e) {
    return platform::Fail(e.what());
  }
  return app->Emit(kPageEvent, std::move(text));
}

platform::Result<json> parse_list_data(const json& data) {
  // Data that is not a string, null included, gives an empty list rather than an error.
  if (!data.is_string()) return json::array();
  json value;
  std::string fault;
  if (!internal::parse_json(data.get_ref<const std::string&>(), &value, &fault)) {
    return platform::Fail("sidecar returned malformed JSON: " + fault);
  }
  return value;
}

}  // namespace desktop::bridge
