// The rig's blocking TLS client.
#include "client/testing/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kivo::testing {
namespace {

// The header stores the handles as void*; this casts back.
SSL* AsSsl(void* p) { return static_cast<SSL*>(p); }

// The certificate verification result comes first, so a failed check reads like "hostname
// mismatch" rather than a generic error; with no SSL yet only the error queue is consulted, and an
// empty queue gives fixed text.
std::string Reason(SSL* ssl) {
  long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
  unsigned long e = ERR_get_error();
  if (e == 0) return "TLS handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Both directions time out, so blocking SSL_read and SSL_write give up; 2500 ms becomes 2 s and
// 500000 µs.
void SetTimeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

TlsClient::~TlsClient() { Reset(); }

// Frees the SSL before its context and skips what is unset, so it may run from both Connect and
// the destructor.
void TlsClient::Reset() {
  if (ssl_ != nullptr) SSL_free(AsSsl(ssl_));
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) close(fd_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  fd_ = -1;
}

std::string TlsClient::Connect(int port, const std::string& ca_file, const std::string& host,
                               std::chrono::milliseconds limit) {
  Reset();
  // Clears the queue so Reason cannot report an error left by an earlier attempt.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ctx_ = ctx;
  // Peer verification without a callback makes SSL_connect fail when the chain or the name does
  // not verify.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) return Reason(nullptr);
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetTimeout(fd_, limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  SSL* ssl = SSL_new(ctx);
  ssl_ = ssl;
  SSL_set_fd(ssl, fd_);
  in_addr ip{};
  // An IP literal is matched against the certificate's addresses; a name gets the host check and
  // SNI instead.
  if (inet_pton(AF_INET, host.c_str(), &ip) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set1_host(ssl, host.c_str());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  if (SSL_connect(ssl) != 1) return Reason(ssl);
  return "";
}

bool TlsClient::WriteFrame(std::uint16_t type, std::span<const std::uint8_t> payload) {
  // Six-byte header, big-endian type then big-endian length: type 3 with 5 bytes gives 00 03 00 00
  // 00 05.
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)};
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return ssl_ != nullptr && SSL_write(AsSsl(ssl_), frame.data(), static_cast<int>(frame.size())) ==
                                static_cast<int>(frame.size());
}

// SSL_read may return fewer bytes than asked, so it loops; end, time-out or error all fail the
// read.
bool TlsClient::ReadExactly(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    int r = SSL_read(AsSsl(ssl_), out, static_cast<int>(n));
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<std::pair<std::uint16_t, std::vector<std::uint8_t>>> TlsClient::ReadFrame(
    std::chrono::milliseconds limit) {
  if (ssl_ == nullptr) return std::nullopt;
  // Each read sets its own limit, replacing the one Connect set.
  SetTimeout(fd_, limit);
  std::uint8_t header[6];
  if (!ReadExactly(header, sizeof header)) return std::nullopt;
  std::uint16_t type = static_cast<std::uint16_t>(header[0] << 8 | header[1]);
  std::uint32_t n = static_cast<std::uint32_t>(header[2]) << 24 | static_cast<std::uint32_t>(header[3]) << 16 |
                    static_cast<std::uint32_t>(header[4]) << 8 | header[5];
  // Refuses lengths above 8 << 20 = 8388608 bytes before allocating.
  if (n > (8u << 20)) return std::nullopt;
  std::vector<std::uint8_t> payload(n);
  if (n > 0 && !ReadExactly(payload.data(), n)) return std::nullopt;
  return std::make_pair(type, std::move(payload));
}

}  // namespace kivo::testing
