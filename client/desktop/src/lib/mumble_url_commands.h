// mumble:// links handed to the program (on its command line, or by a later
// start of it): the one waiting for the page, and the page command that
// takes it. A link only fills in the page's connect dialog; nothing here
// connects, and a password in a link never leaves the parser.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "client/desktop/src/lib/sidecar_commands.h"
#include "client/desktop/src/platform/app.h"

namespace desktop::lib {

// The link the page has not taken yet: the last one offered wins.
class MumbleUrlState {
 public:
  void Put(nlohmann::json link);
  // The waiting link, which is then gone; null when none waits.
  nlohmann::json Take();
  bool Waiting();

 private:
  std::mutex mu_;
  std::optional<nlohmann::json> waiting_;
};

// Parses `text` as a link and keeps what the page is to show: {"host",
// "port", "username", "channel": [names], "version"} for a good link,
// {"error": reason} for a bad one. Then tells the page with the event
// {"event": "link_waiting"} on "kivo://event"; a page that is still loading
// takes the link when it subscribes (see mumble_url_listened). Needs the
// MumbleUrlState in managed state.
void offer_mumble_url(const platform::AppHandle& app, std::string_view text);

// For the host's subscription hook: a page that has just subscribed to
// "kivo://event" is told of a link that waits.
void mumble_url_listened(const platform::AppHandle& app, const std::string& event);

// → the waiting link as offer_mumble_url keeps it, or null.
CommandResult kivo_take_link(const Invocation& call);

}  // namespace desktop::lib
