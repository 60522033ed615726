// The TLS client connection over TCP (OpenSSL), the transport of the
// control channel.
//
// The socket is non-blocking: every wait is a poll(2) on the socket and the
// connection's cancellation, so a reader waiting for the next frame never
// blocks a writer, and Close wakes both. One mutex is held around each call
// into OpenSSL (an SSL object must not be used by two threads at once), never
// while waiting. The descriptor is closed only when the last owner lets go,
// so no thread ever polls a closed (or reused) descriptor.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "client/mumblelib/internal/transport.h"

namespace mumblelib::internal {

// A Read waited past its deadline.
inline const Error ErrReadTimeout = Error::New("tls: read timed out");

class TlsConn final : public Transport {
 public:
  // The time dialing and handshake get together.
  static constexpr std::chrono::seconds kDialTimeout{10};

  // Resolves host, tries every address in turn and completes the handshake,
  // all within `timeout`. The server's chain is verified against the system's
  // trusted roots (OpenSSL's default paths, SSL_CERT_FILE included) and
  // against `host`: an IP literal as an IP address, otherwise as a DNS name
  // (also sent as SNI). No client certificate unless `trust` names one. Error texts carry the system's
  // or OpenSSL's reason after a short phrase ("dial tcp [::1]:64738: ...",
  // "tls: certificate verify failed: ...").
  static Error Dial(std::string_view host, std::int64_t port, std::shared_ptr<Cancel> cancel,
                    std::chrono::milliseconds timeout, std::shared_ptr<TlsConn>* out);
  // Dial that also accepts the server whose leaf certificate hashes to
  // `trust->sha256` (when not empty), whatever its chain and names. The
  // decision is made once the handshake is done, on that same connection
  // and before anything is written on it: a refused certificate closes the
  // connection and is left in `trust->refused`, and the error is the same as
  // without a pin ("tls: certificate verify failed: REASON").
  static Error Dial(std::string_view host, std::int64_t port, std::shared_ptr<Cancel> cancel,
                    std::chrono::milliseconds timeout, DialTrust* trust, std::shared_ptr<TlsConn>* out);

  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  ~TlsConn() override;

  Error Read(std::span<std::uint8_t> buf, std::size_t* n) override;
  Error Write(std::span<const std::uint8_t> data) override;
  void SetReadDeadline(Clock::time_point deadline) override;
  // Fires the cancellation, sends close_notify if it can without waiting and
  // shuts the socket down.
  void Close() override;
  Error PeerAddress(NetAddr* out) override;

 private:
  TlsConn(int fd, SSL_CTX* ctx, SSL* ssl, std::shared_ptr<Cancel> cancel)
      : fd_(fd), ctx_(ctx), ssl_(ssl), cancel_(std::move(cancel)) {}

  // After the handshake: the server's certificate passes when its chain
  // verified (`first_error` and the verify result both X509_V_OK) or its leaf
  // is the one `trust` pins; otherwise the connection is closed.
  Error checkPeer(long first_error, DialTrust* trust);

  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::shared_ptr<Cancel> cancel_;
  std::mutex sslMu_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> readDeadline_{Clock::time_point::max().time_since_epoch().count()};
};

}  // namespace mumblelib::internal
