// The text the client reports for a server's PermissionDenied.
#pragma once

#include <string>

#include "server/pkg/mumble/protocol/messages/session.h"

namespace mumblelib::internal {

// The Enter bit of PermissionDenied's Permission: the right to join a channel.
inline constexpr std::uint32_t kPermissionEnter = 4;

// The server's Reason when it gave one, else a plain sentence for the deny
// type ("You have no permission to enter that channel.", "That channel is
// full.", ...); a type this client does not know gets "The server refused
// the request."
std::string DenialText(const mumble::protocol::messages::PermissionDenied& m);

}  // namespace mumblelib::internal
