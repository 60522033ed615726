/*
 * Opens TLS client connections over a non-blocking TCP socket and carries bytes over them. DialTCP
 * resolves the host and connects. Dial then builds an SSL_CTX and SSL over a custom socket BIO,
 * sets the name or address to check and runs the handshake, waiting with WaitFor on the socket and
 * the cancellation. RecordVerify lets the handshake finish whatever verification finds, and
 * checkPeer then accepts or refuses the server. Read and Write hold sslMu_ only around each
 * OpenSSL call, so one thread can wait to read while another writes, and Close wakes both through
 * the shared cancellation.
 */
#include "client/mumblelib/internal/tlsconn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace mumblelib::internal {

namespace {

// Prefers OpenSSL's short reason text for `code`, falls back to the full formatted error line, and
// covers code 0 from an empty error queue.
std::string SslReason(unsigned long code) {
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A socket BIO that sends with MSG_NOSIGNAL: a peer that has gone away gives
// EPIPE instead of ending the process with SIGPIPE.
int BioWrite(BIO* b, const char* data, int len) {
  // The descriptor is kept in the BIO's data pointer as an integer. The BIO does not own it: only
  // ~TlsConn closes it.
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
  // Retry flags are cleared first, so a stale flag cannot turn a real error into WANT_WRITE.
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // EAGAIN sets the retry flag, so SSL_get_error reports WANT_WRITE and the caller polls for
  // POLLOUT instead of failing.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

// Mirror of BioWrite for receiving: EINTR is retried, EAGAIN becomes WANT_READ, and 0 passes
// through as end of stream.
int BioRead(BIO* b, char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(fd, data, static_cast<std::size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// Reports success for BIO_CTRL_FLUSH, which OpenSSL issues after writing records. Every other
// control is answered 0.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Marks the BIO ready for use. Its descriptor is attached afterwards by NewSocketBio.
int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO* NewSocketBio(int fd) {
  // The method table is built once, on the first call, and shared by every BIO made afterwards.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kivo socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  // The new BIO is given the descriptor as an integer-sized pointer value.
  if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return bio;
}

// The first fault the chain's verification met. The verify callback lets the
// handshake finish whatever it finds, so that the leaf can still be compared
// with a pinned fingerprint; Dial refuses the connection afterwards unless
// the chain verified or the pin matched.
struct VerifyRecord {
  long first_error = X509_V_OK;
};

// Returns 1 even for a failed check, so the handshake goes on. Only the first fault is kept. If
// the store has no error code for it, X509_V_ERR_UNSPECIFIED is recorded, so the record still
// shows a failure. Without a record, 0 ends the handshake.
int RecordVerify(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* record = ssl != nullptr ? static_cast<VerifyRecord*>(SSL_get_app_data(ssl)) : nullptr;
  if (record == nullptr) return 0;
  if (record->first_error == X509_V_OK) record->first_error = X509_STORE_CTX_get_error(store);
  if (record->first_error == X509_V_OK) record->first_error = X509_V_ERR_UNSPECIFIED;
  return 1;
}

// Returns the lowercase hex SHA-256 of the DER certificate, two characters per byte (0xAB gives
// "ab"), so 64 characters, or "" if hashing fails.
std::string HexSha256(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

// Reads what a memory BIO holds and frees it.
std::string DrainBio(BIO* bio) {
  if (bio == nullptr) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // Memory BIO data has no terminating NUL, so the returned length bounds the copy.
  std::string out = n > 0 ? std::string(data, static_cast<std::size_t>(n)) : "";
  BIO_free(bio);
  return out;
}

std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  // RFC 2253 form with ESC_MSB cleared, so bytes above 0x7F are printed as they are instead of as
  // escapes. A name with only CN=server prints "CN=server".
  if (bio != nullptr) X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return DrainBio(bio);
}

std::string TimeText(const ASN1_TIME* t) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio != nullptr) ASN1_TIME_print(bio, t);
  return DrainBio(bio);
}

// Collects what a caller needs to show a refused server certificate: its fingerprint, the
// verification reason, whether a pin was set, its names and its validity dates.
UntrustedCertificate Describe(X509* leaf, std::string sha256, long verify, bool pinned) {
  UntrustedCertificate c;
  c.sha256 = std::move(sha256);
  c.reason = X509_verify_cert_error_string(verify);
  c.pinned = pinned;
  c.subject = NameText(X509_get_subject_name(leaf));
  c.issuer = NameText(X509_get_issuer_name(leaf));
  c.not_before = TimeText(X509_get0_notBefore(leaf));
  c.not_after = TimeText(X509_get0_notAfter(leaf));
  return c;
}

bool IsIPLiteral(const std::string& host) {
  // Sized for an IPv6 address, which also holds the 4 bytes of an IPv4 one.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Connects a non-blocking TCP socket to the first address of `host` that
// answers by `deadline`; -1 with the reason in *why otherwise.
int DialTCP(const std::string& host, std::int64_t port, const Cancel& cancel,
            Clock::time_point deadline, std::string* why) {
  // AF_UNSPEC lets the lookup return both IPv4 and IPv6 addresses, which are tried in the order
  // given.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    *why = "lookup " + host + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  *why = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      *why = std::strerror(errno);
      continue;
    }
    // A non-blocking connect can still finish at once, for example on loopback.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    int err = errno;
    if (err == EINPROGRESS) {
      // Writability marks the end of the connect attempt. SO_ERROR then tells whether it
      // succeeded.
      WaitResult w = WaitFor(fd, POLLOUT, cancel, deadline);
      socklen_t len = sizeof err;
      err = 0;
      if (w == WaitResult::TimedOut) {
        *why = "i/o timeout";
      } else if (w == WaitResult::Cancelled) {
        *why = "operation was canceled";
      } else if (w == WaitResult::Failed) {
        err = errno;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
      if (w == WaitResult::TimedOut || w == WaitResult::Cancelled) {
        ::close(fd);
        fd = -1;
        break;  // no time left for the other addresses
      }
      // A refused or unreachable address falls through to the next one with its reason kept.
      if (err == 0) break;
    }
    *why = std::strerror(err);
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

// Loads the client's certificate and key from one PEM file into `ssl`. The
// file is read here, by the sidecar, so that the key never travels on a line;
// the errors name the file and OpenSSL's reason, never its contents.
Error UseClientCertificate(SSL* ssl, const std::string& file) {
  // An empty path means no client certificate, which is not an error.
  if (file.empty()) return Error();
  const std::string phrase = "tls: client certificate " + file + ": ";
  // Cleared first, so SslReason reads the error from these calls and not an older one.
  ERR_clear_error();
  // The chain file gives the leaf and any intermediates. The key is read from the same PEM file.
  if (SSL_use_certificate_chain_file(ssl, file.c_str()) != 1 ||
      SSL_use_PrivateKey_file(ssl, file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Error::New(phrase + SslReason(ERR_get_error()));
  }
  // Catches a key and certificate that loaded but do not belong together.
  if (SSL_check_private_key(ssl) != 1) return Error::New(phrase + "the key does not match the certificate");
  return Error();
}

}  // namespace

Error TlsConn::Dial(std::string_view host, std::int64_t port, std::shared_ptr<Cancel> cancel,
                    std::chrono::milliseconds timeout, std::shared_ptr<TlsConn>* out) {
  // A default DialTrust has no pin and no client certificate, so only a chain that verifies is
  // accepted.
  DialTrust none;
  return Dial(host, port, std::move(cancel), timeout, &none, out);
}

Error TlsConn::Dial(std::string_view host_view, std::int64_t port, std::shared_ptr<Cancel> cancel,
                    std::chrono::milliseconds timeout, DialTrust* trust, std::shared_ptr<TlsConn>* out) {
  // One deadline covers lookup, connect and handshake together.
  Clock::time_point deadline = Clock::now() + timeout;
  std::string host(host_view);
  std::string phrase = "dial tcp " + JoinHostPort(host, port) + ": ";
  // Checked before any lookup, so 70000 fails with "invalid port".
  if (port < 0 || port > 65535) return Error::New(phrase + "invalid port");
  std::string why;
  int fd = DialTCP(host, port, *cancel, deadline, &why);
  if (fd < 0) return Error::New(phrase + why);

  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    ::close(fd);
    return Error::New("tls: " + SslReason(ERR_get_error()));
  }
  // The verify mode is copied into the SSL when it is made, so it comes first.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, RecordVerify);
  // The default paths include the file named by SSL_CERT_FILE, which is read again for each dial
  // because each dial makes its own context.
  bool roots = SSL_CTX_set_default_verify_paths(ctx) == 1;
  // Each object is made only if the one before it was, so the error checks can come after the
  // connection below owns them all.
  SSL* ssl = roots ? SSL_new(ctx) : nullptr;
  BIO* bio = ssl != nullptr ? NewSocketBio(fd) : nullptr;
  // One BIO serves both directions. The SSL frees it with itself.
  if (bio != nullptr) SSL_set_bio(ssl, bio, bio);
  // Outlives the handshake, the only time the callback reads it.
  VerifyRecord record;
  if (ssl != nullptr) SSL_set_app_data(ssl, &record);
  // From here the connection owns the descriptor, context and SSL, so every early return frees
  // them through its destructor.
  std::shared_ptr<TlsConn> conn(new TlsConn(fd, ctx, ssl, cancel));
  if (!roots) return Error::New("tls: loading trusted roots: " + SslReason(ERR_get_error()));
  if (bio == nullptr) return Error::New("tls: " + SslReason(ERR_get_error()));
  // An IP literal is checked as an address and sent without SNI.
  bool ok = IsIPLiteral(host)
                ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                : SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  if (!ok) return Error::New("tls: setting the server name: " + SslReason(ERR_get_error()));
  if (Error err = UseClientCertificate(ssl, trust->client_cert_file)) return err;

  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    int sys = errno;
    // The BIO signalled EAGAIN. Wait for the direction OpenSSL needs, then call SSL_connect again.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      WaitResult w = WaitFor(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, *cancel, deadline);
      if (w == WaitResult::TimedOut) return Error::New("tls: handshake timed out");
      if (w == WaitResult::Cancelled) return Error::New("tls: handshake canceled");
      if (w == WaitResult::Failed) return Error::New(std::string("tls: handshake: ") + std::strerror(errno));
      continue;
    }
    // A recorded verification fault explains a failed handshake better than the alert or syscall
    // error that followed it.
    long verify = record.first_error != X509_V_OK ? record.first_error : SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return Error::New(std::string("tls: certificate verify failed: ") +
                        X509_verify_cert_error_string(verify));
    }
    // SSL_ERROR_SYSCALL with an empty error queue: errno holds the reason, or 0 if the server
    // simply closed.
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return Error::New(std::string("tls: handshake failed: ") +
                        (sys != 0 ? std::strerror(sys) : "connection closed by the server"));
    }
    return Error::New("tls: handshake failed: " + SslReason(ERR_get_error()));
  }
  // `record` lives on this stack. Detaching it means no later callback reaches it once Dial
  // returns.
  SSL_set_app_data(ssl, nullptr);
  if (Error refused = conn->checkPeer(record.first_error, trust)) return refused;
  *out = std::move(conn);
  return Error();
}

Error TlsConn::checkPeer(long first_error, DialTrust* trust) {
  // The recorded first fault wins over the final result, which can describe a later step of the
  // chain.
  long verify = first_error != X509_V_OK ? first_error : SSL_get_verify_result(ssl_);
  X509* leaf = SSL_get0_peer_certificate(ssl_);
  // Nothing has been written yet: a refused connection ends with close_notify
  // alone, leaving the caller's cancellation (which may serve later dials)
  // alone.
  const auto refuse = [this] {
    // Marking the connection closed makes later Read and Write return ErrConnClosed.
    closed_.store(true);
    SSL_shutdown(ssl_);
    ERR_clear_error();
    ::shutdown(fd_, SHUT_RDWR);
  };
  if (leaf == nullptr) {
    refuse();
    return Error::New("tls: certificate verify failed: the server presented no certificate");
  }
  // A verified chain passes whatever the pin says.
  if (verify == X509_V_OK) return Error();
  std::string sha256 = HexSha256(leaf);
  const bool pinned = !trust->sha256.empty();
  // An empty fingerprint from a failed hash never matches, even against an empty pin.
  if (pinned && !sha256.empty() && sha256 == trust->sha256) return Error();
  trust->refused = Describe(leaf, std::move(sha256), verify, pinned);
  refuse();
  return Error::New(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify));
}

TlsConn::~TlsConn() {
  // The SSL is freed before the context it was made from. The descriptor is closed last, after
  // nothing can poll it.
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  ::close(fd_);
}

namespace {

// One SSL_read or SSL_write with the error state it leaves, both taken under
// the connection's lock (another thread's call would overwrite that state).
struct SslOutcome {
  int result;
  int error = SSL_ERROR_NONE;
  int sys = 0;
  unsigned long code = 0;
};

template <class Op>
SslOutcome CallLocked(std::mutex& mu, SSL* ssl, Op op) {
  std::lock_guard<std::mutex> lock(mu);
  ERR_clear_error();
  SslOutcome out{op()};
  if (out.result <= 0) {
    out.error = SSL_get_error(ssl, out.result);
    // errno and the error queue are both read while the lock is held, before another thread's call
    // can change them.
    out.sys = errno;
    out.code = ERR_peek_error();
  }
  return out;
}

}  // namespace

// Returns as soon as any bytes arrive, at most INT_MAX per call. `*n` is set to 0 first, so every
// error return reports nothing read.
Error TlsConn::Read(std::span<std::uint8_t> buf, std::size_t* n) {
  *n = 0;
  for (;;) {
    // Checked on each pass, so a Close from another thread stops the loop even between waits.
    if (closed_.load() || cancel_->Fired()) return ErrConnClosed;
    auto [r, e, sys, code] = CallLocked(sslMu_, ssl_, [&] {
      return SSL_read(ssl_, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX)));
    });
    if (r > 0) {
      *n = static_cast<std::size_t>(r);
      return Error();
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      std::optional<Clock::time_point> deadline;
      // The deadline is stored as a tick count. The maximum value means no deadline, and then
      // WaitFor is given nullopt and waits only on data or cancellation.
      Clock::time_point d{Clock::duration(readDeadline_.load())};
      if (d != Clock::time_point::max()) deadline = d;
      WaitResult w = WaitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, *cancel_, deadline);
      if (w == WaitResult::Cancelled) return ErrConnClosed;
      if (w == WaitResult::TimedOut) return ErrReadTimeout;
      if (w == WaitResult::Failed) return Error::New(std::string("tls: read: ") + std::strerror(errno));
      continue;
    }
    // close_notify from the server is a clean end of stream.
    if (e == SSL_ERROR_ZERO_RETURN) return mumble::protocol::ErrEOF;
    // A bare TCP close without close_notify is also treated as end of stream. A nonzero errno is
    // reported as a read error.
    if (e == SSL_ERROR_SYSCALL && code == 0) {
      return sys != 0 ? Error::New(std::string("tls: read: ") + std::strerror(sys))
                      : mumble::protocol::ErrEOF;
    }
    // Newer OpenSSL reports a close without close_notify as this reason in the error queue. It is
    // treated as EOF too.
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return mumble::protocol::ErrEOF;
    return Error::New("tls: read: " + SslReason(code));
  }
}

// Writes all of `data` or fails. An empty span returns without calling OpenSSL.
Error TlsConn::Write(std::span<const std::uint8_t> data) {
  if (data.empty()) return Error();
  for (;;) {
    if (closed_.load() || cancel_->Fired()) return ErrConnClosed;
    auto [r, e, sys, code] = CallLocked(sslMu_, ssl_, [&] {
      return SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
    });
    if (r > 0) {
      // Without partial writes SSL_write reports success only for all of it.
      data = data.subspan(static_cast<std::size_t>(r));
      if (data.empty()) return Error();
      continue;
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // Writes have no deadline: only writability, cancellation or a poll failure ends the wait.
      WaitResult w = WaitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, *cancel_, std::nullopt);
      if (w == WaitResult::Cancelled) return ErrConnClosed;
      if (w == WaitResult::Failed) return Error::New(std::string("tls: write: ") + std::strerror(errno));
      continue;
    }
    if (e == SSL_ERROR_SYSCALL && code == 0) {
      return Error::New(std::string("tls: write: ") +
                        (sys != 0 ? std::strerror(sys) : "connection closed by the server"));
    }
    return Error::New("tls: write: " + SslReason(code));
  }
}

void TlsConn::SetReadDeadline(Clock::time_point deadline) {
  // Takes effect at Read's next wait. A wait already under way keeps the deadline it started with.
  readDeadline_.store(deadline.time_since_epoch().count());
}

void TlsConn::Close() {
  // Only the first call does anything. Later calls return at once.
  if (closed_.exchange(true)) return;
  // Firing the cancellation wakes any Read or Write waiting in WaitFor.
  cancel_->Fire();
  {
    // Taken so that close_notify is not sent while another thread is inside an OpenSSL call.
    std::lock_guard<std::mutex> lock(sslMu_);
    // One attempt at close_notify; the socket is not waited for.
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_RDWR);
}

// Reports the address the socket is connected to, as getpeername gives it, which can differ from
// the name dialed.
Error TlsConn::PeerAddress(NetAddr* out) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Error::New(std::string("mumblelib: peer address: ") + std::strerror(errno));
  }
  *out = NetAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return Error();
}

}  // namespace mumblelib::internal
