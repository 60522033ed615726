// The desktop program's side of the sidecar: the one record that tracks the
// running kivo-bridge process and the requests waiting for its replies, the
// start on demand, and one request carried to the sidecar and its reply back.
//
// Errors are texts for people (platform::Result); they reach the page as
// they stand. Every function here may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <unordered_map>

#include "client/desktop/src/platform/app.h"
#include "client/desktop/src/platform/thread_queue.h"
#include "client/desktop/src/platform/child_process.h"
#include "client/desktop/src/platform/result.h"

namespace desktop::bridge {

// The sidecar as the application settings declare it, and the name by which
// it is resolved next to the running executable.
inline constexpr std::string_view kSidecarDeclaration = "binaries/kivo-bridge";
inline constexpr std::string_view kSidecarName = "kivo-bridge";

// How long a request waits for its reply once its line has been written.
inline constexpr std::chrono::seconds kReplyTimeout{10};

// The sending half of a one-shot channel that carries the whole reply object
// of one request. Sending the value completes the slot; releasing it unsent
// makes the waiting request see the channel closed.
using ReplySlot = platform::ThreadQueue<nlohmann::json>::Sender;

// Where the reader hands received voice: in the program, the voice engine's
// push_voice_packet, which copies what it keeps; `data` is only lent.
using VoicePacketSink = void (*)(const platform::AppHandle& app, std::int64_t session, std::int64_t sequence,
                                 std::span<const std::uint8_t> data);
// A sink of the same shape takes the packets that end their talker's burst
// (marked "last"): in the program, push_last_voice_packet, which ends the
// talker's stream once the packet is played.

// Where the reader hands the voice limit that the server states (bit/s; 0:
// none) with each "max_bandwidth" event: in the program, the voice engine,
// whose encoder then fits its bitrate to it.
using BandwidthSink = void (*)(const platform::AppHandle& app, std::int64_t max_bandwidth);

// The bridge's state for the life of the program, placed in managed state at
// start-up (no sidecar, no request pending, counter 0). No path holds
// `child.mu` and `pending.mu` at once, and neither is held while a request
// waits for its reply.
struct BridgeState {
  // `voice` receives the voice of every sidecar and `bandwidth` its voice
  // limits; null drops them (the page still sees each event). `last_voice`
  // receives the packets that end a burst instead of `voice`; null hands them
  // to `voice` like the others.
  explicit BridgeState(VoicePacketSink voice, BandwidthSink bandwidth = nullptr, VoicePacketSink last_voice = nullptr)
      : voice(voice), bandwidth(bandwidth), last_voice(last_voice) {}

  struct ChildSlot {
    std::mutex mu;
    // The running sidecar: its process and the writable end of its standard
    // input. Empty before the first start and again once the process has
    // ended; releasing the handle closes the input pipe. A new process is
    // started only while this is empty.
    std::unique_ptr<platform::Child> handle;
  };
  struct PendingReplies {
    std::mutex mu;
    // One slot per request that is filed and neither answered nor timed out.
    std::unordered_map<std::uint64_t, ReplySlot> slots;
  };

  ChildSlot child;
  PendingReplies pending;
  // The last request id handed out; ids are 1, 2, 3, ... for the program's
  // life and never repeat.
  std::atomic<std::uint64_t> next_id{0};
  const VoicePacketSink voice;
  const BandwidthSink bandwidth;
  const VoicePacketSink last_voice;
};

// The managed BridgeState of `app`. Ends the program when there is none: the
// record is placed at start-up, before any caller can run.
BridgeState& bridge_state(const platform::AppHandle& app);

// Makes sure a sidecar runs: returns at once when one does; otherwise
// resolves kivo-bridge next to the running executable, starts it without
// arguments with its standard streams piped, its events going to
// sidecar_reader, and stores the handle. A caller that comes during a start
// waits for that start and then uses its sidecar; a start that failed leaves
// nothing behind, so the next caller tries afresh. Errors: "could not resolve
// sidecar: " or "could not spawn sidecar: " followed by the facility's text.
platform::Status ensure_sidecar(const platform::AppHandle& app);

// Sends the sidecar command `cmd` ("connect", "get_state", ...) with
// `arguments` (a JSON object of that command's arguments, empty or null when
// it has none; its own "cmd" and "id" members are replaced) and waits for
// the reply.
// The line is the object as compact JSON with its members in ascending byte
// order of their names, plus a line feed. The request takes the next id only
// once the sidecar runs, and files its reply slot before its line is written;
// a request whose line is never written withdraws its slot again.
//
// Result: the reply's "data" (JSON null when it has none) when the reply's
// "ok" is the boolean true. Errors, each exactly as it reaches the page:
// those of ensure_sidecar; "sidecar is not running"; "could not write to
// sidecar stdin: " and the write's text; "no response from sidecar within
// 10s" (counted from the end of the write; the slot is removed); "sidecar
// closed before responding"; and for a reply that is not a success, its
// "error" string (even an empty one) or "sidecar reported failure with no
// message".
platform::Result<nlohmann::json> bridge_request(const platform::AppHandle& app, std::string_view cmd,
                                                nlohmann::json arguments);

// The result bridge_request gives for the reply object `reply`, as described
// above (exposed for tests of the reply rules).
platform::Result<nlohmann::json> reply_result(const nlohmann::json& reply);

}  // namespace desktop::bridge
