/*
 * Maps a server's PermissionDenied to the text the client reports: the server's own reason when
 * present, else a fixed sentence per deny type.
 */
#include "client/mumblelib/internal/denial.h"

namespace mumblelib::internal {

namespace msg = mumble::protocol::messages;

std::string DenialText(const msg::PermissionDenied& m) {
  // A non-empty Reason wins over every type, even one with its own sentence.
  if (!m.Reason.empty()) return m.Reason;
  // Any value outside the listed cases, including numbers the enum does not name, falls to
  // default.
  switch (m.Type) {
    // Only the Enter bit picks the sentence: Permission 5 (Enter|1) gives the enter sentence,
    // 0x200 gives the generic one.
    case msg::DenyPermission:
      return (m.Permission & kPermissionEnter) != 0 ? "You have no permission to enter that channel."
                                                    : "You have no permission to do that.";
    case msg::DenySuperUser: return "That cannot be done to the SuperUser.";
    case msg::DenyChannelName: return "That channel name is not allowed.";
    case msg::DenyTextTooLong: return "The message is too long.";
    case msg::DenyTemporaryChannel: return "That cannot be done in a temporary channel.";
    case msg::DenyMissingCertificate: return "That needs a client certificate.";
    case msg::DenyUserName: return "That user name is not allowed.";
    case msg::DenyChannelFull: return "That channel is full.";
    case msg::DenyNestingLimit: return "Channels cannot be nested that deep.";
    case msg::DenyChannelCountLimit: return "The server holds no more channels.";
    case msg::DenyChannelListenerLimit: return "That channel has too many listeners.";
    case msg::DenyUserListenerLimit: return "You are listening to too many channels.";
    default: return "The server refused the request.";  // DenyText and DenyH9K without a reason, and unknown types
  }
}

}  // namespace mumblelib::internal
