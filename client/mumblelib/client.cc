// The one MumbleClient: the session, on standard error's diagnostic lines and
// the real TLS dialer.
#include "client/mumblelib/client.h"

#include "client/mumblelib/internal/session.h"

namespace mumblelib {

std::unique_ptr<MumbleClient> MumbleClient::NewClient(ClientCallbacks* callbacks) {
  return std::make_unique<internal::Session>(callbacks, internal::Logger::Stderr());
}

}  // namespace mumblelib
