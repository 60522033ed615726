// The one MumbleClient: the session, on standard error's diagnostic lines and
// the real TLS dialer.
#include "client/mumblelib/client.h"

#include "client/mumblelib/internal/session.h"

namespace mumblelib {

bool IsSha256Fingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::unique_ptr<MumbleClient> MumbleClient::NewClient(ClientCallbacks* callbacks) {
  return std::make_unique<internal::Session>(callbacks, internal::Logger::Stderr());
}

}  // namespace mumblelib
