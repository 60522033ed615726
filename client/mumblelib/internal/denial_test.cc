/*
 * Table-driven check of DenialText: each row sets the type, permission bits and reason of a
 * PermissionDenied and compares the resulting text.
 */
#include "client/mumblelib/internal/denial.h"

#include <gtest/gtest.h>

namespace mumblelib::internal {
namespace {

namespace msg = mumble::protocol::messages;

// Rows with a reason expect it verbatim; rows with an empty reason expect the type's sentence, and
// the DenyPermission rows vary only the Enter bit.
TEST(DenialText, ReasonFirstThenTheTypesSentence) {
  const struct {
    std::uint32_t type;
    std::uint32_t permission;
    const char* reason;
    const char* want;
  } cases[] = {
      {msg::DenyText, 0, "Not today", "Not today"},
      {msg::DenyChannelFull, 0, "Lobby is full (3 of 3)", "Lobby is full (3 of 3)"},
      {msg::DenyPermission, kPermissionEnter, "", "You have no permission to enter that channel."},
      {msg::DenyPermission, kPermissionEnter | 1, "", "You have no permission to enter that channel."},
      {msg::DenyPermission, 0x200, "", "You have no permission to do that."},
      {msg::DenyChannelFull, 0, "", "That channel is full."},
      {msg::DenyMissingCertificate, 0, "", "That needs a client certificate."},
      {msg::DenyTemporaryChannel, 0, "", "That cannot be done in a temporary channel."},
      {msg::DenyUserListenerLimit, 0, "", "You are listening to too many channels."},
      {msg::DenyText, 0, "", "The server refused the request."},
      {msg::DenyH9K, 0, "", "The server refused the request."},
      {99, 0, "", "The server refused the request."},
  };
  for (const auto& c : cases) {
    // Tags a failing expectation with the row's type number, since several rows share a type.
    SCOPED_TRACE(c.type);
    msg::PermissionDenied m;
    // The cast lets row 99, a type no case names, reach the default sentence.
    m.Type = static_cast<msg::DenyType>(c.type);
    m.Permission = c.permission;
    m.Reason = c.reason;
    EXPECT_EQ(DenialText(m), c.want);
  }
}

}  // namespace
}  // namespace mumblelib::internal
