// The control connection as the session sees it: a byte stream with a read
// deadline, a close that wakes a blocked reader, and the peer's address
// (which is also the server's UDP address). The TLS connection implements
// it; tests plug in an in-memory pair.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/mumblelib/client.h"
#include "client/mumblelib/internal/cancel.h"
#include "client/mumblelib/internal/netaddr.h"
#include "server/pkg/mumble/protocol/stream.h"

namespace mumblelib::internal {

// A read or write on a connection that has been closed.
inline const Error ErrConnClosed = Error::New("mumblelib: use of closed connection");

class Transport : public mumble::protocol::Stream {
 public:
  // Every later Read that waits past `deadline` fails with a time-out error.
  virtual void SetReadDeadline(Clock::time_point deadline) = 0;
  // Ends the connection: a blocked Read or Write returns, later ones fail.
  // Safe to call from any thread, more than once.
  virtual void Close() = 0;
  virtual Error PeerAddress(NetAddr* out) = 0;
};

// What a dial trusts besides the system's roots, and the certificate it
// refused, when it refused one.
struct DialTrust {
  std::string sha256;  // a leaf fingerprint to trust, or empty
  std::optional<UntrustedCertificate> refused;
  // A PEM file holding the client's own certificate and its private key,
  // presented in the handshake; empty presents none.
  std::string client_cert_file = {};
};

// Opens the control connection to host:port. `cancel` is the connection's
// signal: Close fires it, and its firing wakes every wait on the connection.
using Dialer = std::function<Error(std::string_view host, std::int64_t port, std::shared_ptr<Cancel> cancel,
                                   DialTrust* trust, std::shared_ptr<Transport>* out)>;

}  // namespace mumblelib::internal
