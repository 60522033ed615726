// The scripted server: TLS and frames on one thread per client, UDP on one
// thread for the server's life.
#include "client/testing/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "server/pkg/mumble/audio/audio.h"
#include "server/pkg/mumble/crypto/crypto.h"
#include "server/pkg/mumble/protocol/protocol.h"

namespace kivo::testing {
namespace {

using mumble::Error;

std::runtime_error Failure(const std::string& what) { return std::runtime_error("scripted server: " + what); }

// Drains OpenSSL's per-thread error queue, so a later call starts with it empty. Entries are
// joined with "; ", with fixed text when the queue held nothing.
std::string OpenSslErrors() {
  std::string text;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS failure" : text;
}

// Clamped at 0 because poll treats a negative timeout as "wait forever". A deadline already passed
// therefore makes poll return at once.
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void AppendVoiceVarint(Bytes* out, std::int64_t v) {
  std::uint8_t buf[mumble::audio::MaxVarintLen];
  std::size_t n = mumble::audio::EncodeVarint(buf, v);
  out->insert(out->end(), buf, buf + n);
}

// Waits on `cv` (with `lock` held) up to `limit` for the nth (from 0) item
// that matches `pred`; a copy of it, or nothing.
template <class T, class Pred>
std::optional<T> WaitForNth(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            const std::vector<T>& items, const Pred& pred, milliseconds limit,
                            std::size_t nth) {
  // The predicate rescans items from the start on every wake, counting matches, so nth 1 over
  // Ping, Version, Ping finds the second Ping. A copy is returned because items may change once
  // the lock is released. The result is empty on timeout.
  std::optional<T> found;
  cv.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const T& item : items) {
      if (pred(item) && seen++ == nth) {
        found = item;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace

// Cipher::Key picks legacy mode for any non-empty key whose size is not kSecureKeySize. These
// fixed 16-byte values make that mode reproducible.
CryptKeys CryptKeys::Legacy() {
  CryptKeys k;
  for (std::uint8_t i = 0; i < 16; ++i) {
    k.key.push_back(static_cast<std::uint8_t>(0x10 + i));
    k.client_nonce.push_back(static_cast<std::uint8_t>(0x40 + i));
    k.server_nonce.push_back(static_cast<std::uint8_t>(0x80 + i));
  }
  return k;
}

// Only a key, no nonces, so SendCryptSetup sends field 1 alone.
CryptKeys CryptKeys::Secure() {
  CryptKeys k;
  for (std::uint8_t i = 0; i < 32; ++i) k.key.push_back(static_cast<std::uint8_t>(0xA0 + i));
  return k;
}

// Unlike the client's layout, a session varint comes before the sequence. The length varint is the
// plain payload size.
Bytes ScriptedServer::ServerVoicePacket(std::uint32_t session, std::int64_t sequence,
                                        std::span<const std::uint8_t> opus, std::uint8_t header) {
  Bytes p{header};
  AppendVoiceVarint(&p, session);
  AppendVoiceVarint(&p, sequence);
  AppendVoiceVarint(&p, static_cast<std::int64_t>(opus.size()));
  p.insert(p.end(), opus.begin(), opus.end());
  return p;
}

// --- TLS stream -----------------------------------------------------------

// One accepted client: a non-blocking socket whose every SSL call is made
// under one mutex, so the reader thread and the senders never use the SSL
// object at the same time.
class ScriptedServer::Tls : public mumble::protocol::Stream {
 public:
  // One context serves every client in turn. The certificate chain and PEM key are loaded once,
  // and a failure throws with the OpenSSL queue text.
  explicit Tls(const CertFiles& cert) : ctx_(SSL_CTX_new(TLS_server_method())) {
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw Failure("certificate: " + OpenSslErrors());
    }
  }
  ~Tls() override {
    Drop();
    SSL_CTX_free(ctx_);
  }

  // Completes the handshake on fd (taken over) by the deadline.
  bool Accept(int fd, Clock::time_point deadline, std::string* error) {
    // The lock is held for the whole handshake; no reader thread exists yet. The socket is made
    // non-blocking so SSL_accept returns WANT_READ or WANT_WRITE and the wait goes through poll,
    // bounded by the deadline. closed_ is cleared so Read and Write work again after an earlier
    // Close.
    std::lock_guard lock(mu_);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    closed_ = false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd);
    // Lets a retried SSL_write pass its buffer at another address than the call that failed.
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    for (;;) {
      // SSL_get_error reads the error queue, so stale entries from earlier calls on this thread
      // would misreport this one.
      ERR_clear_error();
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      int e = SSL_get_error(ssl_, r);
      short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (events == 0) {
        *error = OpenSslErrors();
        return false;
      }
      pollfd p{fd, events, 0};
      // Both a timeout (0) and a poll error (-1) end the handshake.
      if (poll(&p, 1, Remaining(deadline)) <= 0) {
        *error = "TLS handshake timed out";
        return false;
      }
    }
  }

  // The lock is taken per attempt and released before poll, so a sender can use the SSL object
  // between read attempts. Read has no deadline; the 50 ms poll lets a Close be seen through
  // closed_ on the next turn.
  Error Read(std::span<std::uint8_t> buf, std::size_t* n) override {
    for (;;) {
      std::unique_lock lock(mu_);
      if (closed_ || ssl_ == nullptr) return Error::New("closed");
      ERR_clear_error();
      int r = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      if (r > 0) {
        *n = static_cast<std::size_t>(r);
        return Error();
      }
      int e = SSL_get_error(ssl_, r);
      int fd = fd_;
      lock.unlock();
      // A close_notify from the peer is EOF. So is SSL_ERROR_SYSCALL with r == 0, a TCP close
      // without close_notify, which includes the shutdown that Close makes.
      if (e == SSL_ERROR_ZERO_RETURN) return mumble::protocol::ErrEOF;
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        return e == SSL_ERROR_SYSCALL && r == 0 ? mumble::protocol::ErrEOF : Error::New(OpenSslErrors());
      }
      pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      poll(&p, 1, 50);
    }
  }

  // The lock is held through every retry, up to 10 s, so the reader cannot use the SSL object
  // meanwhile. A positive return advances the span past what was written.
  Error Write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!data.empty()) {
      if (closed_ || ssl_ == nullptr) return Error::New("closed");
      ERR_clear_error();
      int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (r > 0) {
        data = data.subspan(static_cast<std::size_t>(r));
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Error::New(OpenSslErrors());
      pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      if (poll(&p, 1, Remaining(deadline)) <= 0) return Error::New("write timed out");
    }
    return Error();
  }

  // Makes every later call fail and wakes a blocked reader.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }

  // Frees the connection; the reader thread must have ended.
  void Drop() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  // Guards ssl_, fd_ and closed_. closed_ starts true, so Read and Write fail before the first
  // Accept.
  std::mutex mu_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool closed_ = true;
};

// --- the server's voice cipher -------------------------------------------

// One CryptState as the server holds it: it encrypts with the nonce it gave
// the client as ServerNonce and decrypts with the client's ClientNonce.
class ScriptedServer::Cipher {
 public:
  // The mode follows the key size: kSecureKeySize gives secure, empty gives lite, anything else
  // gives legacy. The server encrypts with server_nonce and decrypts with client_nonce, the mirror
  // of the client.
  void Key(const CryptKeys& keys) {
    std::lock_guard lock(mu_);
    if (state_) return;  // only the first CryptSetup of a client keys it
    mumble::crypto::Mode mode = keys.key.size() == mumble::crypto::kSecureKeySize ? mumble::crypto::ModeSecure
                                : keys.key.empty()                              ? mumble::crypto::ModeLite
                                                                                : mumble::crypto::ModeLegacy;
    state_.emplace(mode);
    // A key the client would refuse leaves the server unable to talk too.
    state_->SetKey(keys.key, keys.server_nonce, keys.client_nonce);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    state_.reset();
  }
  // Ignored until a CryptSetup has keyed the state.
  void SetDecNonce(std::span<const std::uint8_t> nonce) {
    std::lock_guard lock(mu_);
    if (state_) state_->SetDecNonce(nonce);
  }
  // Unkeyed, the datagram goes out as plaintext. Keyed, the output is sized plain + Overhead(),
  // and false means CryptState::Encrypt reported an error.
  bool Encrypt(std::span<const std::uint8_t> plain, Bytes* out) {
    std::lock_guard lock(mu_);
    if (!state_) {
      out->assign(plain.begin(), plain.end());
      return true;
    }
    out->assign(plain.size() + state_->Overhead(), 0);
    return !state_->Encrypt(*out, plain);
  }
  // Without a cipher the datagram is taken as plaintext.
  bool Decrypt(std::span<const std::uint8_t> raw, Bytes* plain, std::string* error) {
    std::lock_guard lock(mu_);
    if (!state_) {
      plain->assign(raw.begin(), raw.end());
      return true;
    }
    Bytes out(raw.size());
    Error err = state_->Decrypt(out, raw);
    if (err) {
      *error = std::string(err.text());
      return false;
    }
    // Trims the overhead off the decrypted buffer. A datagram shorter than the overhead that still
    // decrypts yields an empty payload.
    out.resize(raw.size() >= state_->Overhead() ? raw.size() - state_->Overhead() : 0);
    *plain = std::move(out);
    return true;
  }

 private:
  std::mutex mu_;
  std::optional<mumble::crypto::CryptState> state_;
};

// --- the server -----------------------------------------------------------

ScriptedServer::ScriptedServer(const CertFiles& cert, const StreamOptions& stream)
    : tls_(std::make_unique<Tls>(cert)), cipher_(std::make_unique<Cipher>()) {
  // TCP and UDP are bound to the same loopback port. A port from FreeLoopbackPort can be taken
  // before bind, so up to 20 ports are tried, and udp_fd_ >= 0 marks success.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int tries = 0; tries < 20 && udp_fd_ < 0; ++tries) {
    port_ = FreeLoopbackPort();
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the port be bound again while an earlier connection on it is in TIME_WAIT.
    setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen(2): accepted sockets inherit both, and the window
    // scale is chosen from the buffer at the handshake.
    if (stream.receive_buffer > 0) {
      setsockopt(tcp, SOL_SOCKET, SO_RCVBUF, &stream.receive_buffer, sizeof stream.receive_buffer);
    }
    if (stream.max_segment > 0) {
      setsockopt(tcp, IPPROTO_TCP, TCP_MAXSEG, &stream.max_segment, sizeof stream.max_segment);
    }
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(tcp, 4) == 0 &&
        bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      listen_fd_ = tcp;
      udp_fd_ = udp;
    } else {
      close(tcp);
      close(udp);
    }
  }
  if (udp_fd_ < 0) throw Failure("cannot listen on loopback");
  // A second UDP socket on an ephemeral loopback port (port 0). SendDatagramFromWrongAddress sends
  // from it, so the client sees a source other than the server's port.
  wrong_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  addr.sin_port = 0;
  bind(wrong_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Started only once both sockets are bound; it runs until the destructor sets stop_.
  udp_reader_ = std::thread([this] { UdpLoop(); });
}

// The client goes first, which joins its reader. Then the UDP loop is stopped and joined (it
// checks stop_ at least every 50 ms). Only after that are the descriptors closed, so no thread
// polls a closed descriptor.
ScriptedServer::~ScriptedServer() {
  CloseClient();
  stop_ = true;
  if (udp_reader_.joinable()) udp_reader_.join();
  close(listen_fd_);
  close(udp_fd_);
  close(wrong_fd_);
}

// Drops any previous client first, and one deadline covers both accept and handshake. Frames,
// datagrams, the client's UDP address and the cipher are cleared before the handshake, so nothing
// from an earlier client is seen, even when this handshake fails.
bool ScriptedServer::WaitForClient(milliseconds limit) {
  CloseClient();
  auto deadline = Clock::now() + limit;
  pollfd p{listen_fd_, POLLIN, 0};
  if (poll(&p, 1, Remaining(deadline)) <= 0) return false;
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  {
    std::lock_guard lock(mu_);
    frames_.clear();
    datagrams_.clear();
    client_udp_.reset();
  }
  cipher_->Reset();
  std::string error;
  if (!tls_->Accept(fd, deadline, &error)) {
    tls_->Drop();
    std::lock_guard lock(mu_);
    // Kept for last_tls_error(); the TLS object was already dropped above, so the next
    // WaitForClient starts clean.
    tls_error_ = error;
    return false;
  }
  {
    std::lock_guard lock(mu_);
    // Set before the thread starts, so client_connected() is true as soon as this returns.
    reader_running_ = true;
  }
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

std::string ScriptedServer::last_tls_error() const {
  std::lock_guard lock(mu_);
  return tls_error_;
}

// The order matters. closing_ wakes a reader paused by SetReading(false). Tls::Close wakes one
// blocked in Read. The join waits for it to end, and only then does Drop free the SSL object.
// closing_ is cleared so the next reader is not stopped at once. With no client, the join is
// skipped.
void ScriptedServer::CloseClient() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  tls_->Close();
  if (reader_.joinable()) reader_.join();
  tls_->Drop();
  std::lock_guard lock(mu_);
  closing_ = false;
}

// false pauses ReadLoop before its next frame, so the client's frames wait in the socket buffers.
// A frame already being read is still finished and recorded.
void ScriptedServer::SetReading(bool reading) {
  std::lock_guard lock(mu_);
  reading_ = reading;
  cv_.notify_all();
}

// True once the reader has ended, through EOF, a read error or CloseClient.
bool ScriptedServer::WaitClientGone(milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return !reader_running_; });
}

// Only checks for a pending connection on the listening socket; nothing is accepted.
bool ScriptedServer::ClientWaiting(milliseconds limit) {
  pollfd p{listen_fd_, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

bool ScriptedServer::client_connected() const {
  std::lock_guard lock(mu_);
  return reader_running_;
}

// reading_ and closing_ are checked before each frame, not during a read. Any read error or EOF
// ends the loop and clears reader_running_.
void ScriptedServer::ReadLoop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return reading_ || closing_; });
      if (closing_) break;
    }
    mumble::protocol::MessageType type;
    Bytes payload;
    if (mumble::protocol::ReadPacket(*tls_, &type, &payload)) break;
    // The ping reply is sent before the frame is recorded, so a test that sees the Ping frame
    // knows the reply already went out.
    if (type == kPing && answer_pings_) Send(kPing, payload);
    if (type == kCryptSetup) {
      // The client's reply carries its encrypt nonce: resynchronise to it.
      auto d = Decoded::Parse(payload);
      // Only a nonce of kLegacyNonceSize is taken; any other size leaves the decrypt nonce as it
      // was.
      if (d && d->ByteString(3).size() == mumble::crypto::kLegacyNonceSize) cipher_->SetDecNonce(d->ByteString(3));
    }
    std::lock_guard lock(mu_);
    frames_.push_back(Frame{type, std::move(payload), Clock::now()});
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  reader_running_ = false;
  cv_.notify_all();
}

// One deadline spans every step, and the first failure returns false with the later records
// unsent. The order is: wait for Version, send Version, wait for Authenticate, then the optional
// CryptSetup, channels Root (0) and Lobby (1, under 0), the user in channel 0, and ServerSync.
bool ScriptedServer::Handshake(const HandshakeOptions& options, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  if (!WaitForFrame(kVersion, milliseconds(Remaining(deadline)))) return false;
  if (!SendVersion()) return false;
  if (!WaitForFrame(kAuthenticate, milliseconds(Remaining(deadline)))) return false;
  if (options.crypt && !SendCryptSetup(*options.crypt)) return false;
  if (options.send_channels && (!SendChannelState(0, "Root", std::nullopt) || !SendChannelState(1, "Lobby", 0))) {
    return false;
  }
  if (options.send_user && !SendUserState(options.session, options.user_name, 0)) return false;
  return !options.send_sync || SendServerSync(options.session);
}

bool ScriptedServer::Send(std::uint16_t type, std::span<const std::uint8_t> payload) {
  // WritePacket returns an Error that is truthy on failure, hence the negation; every send shares
  // Tls::Write's lock with the reader.
  return !mumble::protocol::WritePacket(*tls_, static_cast<mumble::protocol::MessageType>(type), payload);
}

// Bypasses framing: the bytes go straight into the TLS stream.
bool ScriptedServer::SendRawStream(std::span<const std::uint8_t> bytes) { return !tls_->Write(bytes); }

bool ScriptedServer::SendVersion() {
  return Send(kVersion, Fields().Varint(1, 0x010304).String(2, "scripted").String(3, "Linux").String(4, "test"));
}

// Empty parts are left out of the record. The cipher is keyed before sending, so the client's
// first encrypted datagram can already be read. A later CryptSetup to the same client is still
// sent, but Cipher::Key ignores it.
bool ScriptedServer::SendCryptSetup(const CryptKeys& keys) {
  Fields f;
  if (!keys.key.empty()) f.Bytes(1, keys.key);
  if (!keys.client_nonce.empty()) f.Bytes(2, keys.client_nonce);
  if (!keys.server_nonce.empty()) f.Bytes(3, keys.server_nonce);
  cipher_->Key(keys);
  return Send(kCryptSetup, f);
}

bool ScriptedServer::SendChannelState(std::uint32_t id, std::string_view name, std::optional<std::uint32_t> parent) {
  Fields f;
  f.Varint(1, id);
  // A root channel is sent without field 2.
  if (parent) f.Varint(2, *parent);
  return Send(kChannelState, f.String(3, name));
}

bool ScriptedServer::SendUserState(std::uint32_t session, std::string_view name, std::uint32_t channel) {
  return Send(kUserState, Fields().Varint(1, session).String(3, name).Varint(5, channel));
}

bool ScriptedServer::SendServerSync(std::uint32_t session) {
  return Send(kServerSync, Fields().Varint(1, session).Varint(2, 72000).String(3, "welcome"));
}

bool ScriptedServer::SendReject(std::uint32_t type, std::string_view reason) {
  return Send(kReject, Fields().Varint(1, type).String(2, reason));
}

bool ScriptedServer::SendTextMessage(std::uint32_t actor, std::string_view message,
                                     const std::vector<std::uint32_t>& channels,
                                     const std::vector<std::uint32_t>& trees,
                                     const std::vector<std::uint32_t>& sessions) {
  // Fields go out as sessions (2), channels (3), then trees (4), one varint per entry, whatever
  // the parameter order.
  Fields f;
  f.Varint(1, actor);
  for (auto s : sessions) f.Varint(2, s);
  for (auto c : channels) f.Varint(3, c);
  for (auto t : trees) f.Varint(4, t);
  return Send(kTextMessage, f.String(5, message));
}

bool ScriptedServer::SendPhotoShared(std::string_view id, std::uint32_t sender, std::string_view sender_name,
                                     std::string_view url) {
  return Send(kPhotoShared, Fields().String(1, id).Varint(2, sender).String(3, sender_name).String(4, url));
}

bool ScriptedServer::SendTunnelVoice(std::uint32_t session, std::int64_t sequence,
                                     std::span<const std::uint8_t> opus) {
  return Send(kUDPTunnel, ServerVoicePacket(session, sequence, opus));
}

std::vector<Frame> ScriptedServer::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::size_t ScriptedServer::CountFrames(std::uint16_t type) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Each matching frame adds 1 through the bool-to-integer conversion.
  for (const auto& f : frames_) n += f.type == type;
  return n;
}

std::optional<Frame> ScriptedServer::WaitForFrame(std::uint16_t type, milliseconds limit, std::size_t nth) {
  std::unique_lock lock(mu_);
  return WaitForNth(cv_, lock, frames_, [type](const Frame& f) { return f.type == type; }, limit, nth);
}

// --- UDP ------------------------------------------------------------------

void ScriptedServer::UdpLoop() {
  // 64 KiB holds any UDP datagram. The 50 ms poll lets stop_ be noticed even when nothing arrives.
  std::vector<std::uint8_t> buf(65536);
  while (!stop_) {
    pollfd p{udp_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(udp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    Datagram d;
    d.raw.assign(buf.begin(), buf.begin() + n);
    d.at = Clock::now();
    // Every datagram is kept, even one that fails to decrypt, with the decrypted flag and error
    // text.
    d.decrypted = cipher_->Decrypt(d.raw, &d.plain, &d.error);
    // The echo is sealed with the same cipher and sent back to the datagram's source.
    if (d.IsPing() && udp_echo_) {
      Bytes echo;
      if (cipher_->Encrypt(d.plain, &echo)) {
        sendto(udp_fd_, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
      }
    }
    std::lock_guard lock(mu_);
    // Every datagram's source replaces the address, so sends go to the client's most recent
    // address.
    client_udp_ = from;
    datagrams_.push_back(std::move(d));
    cv_.notify_all();
  }
}

std::vector<Datagram> ScriptedServer::Datagrams() const {
  std::lock_guard lock(mu_);
  return datagrams_;
}

std::optional<Datagram> ScriptedServer::WaitForDatagram(const std::function<bool(const Datagram&)>& pred,
                                                        milliseconds limit, std::size_t nth) {
  std::unique_lock lock(mu_);
  return WaitForNth(cv_, lock, datagrams_, pred, limit, nth);
}

bool ScriptedServer::client_udp_known() const {
  std::lock_guard lock(mu_);
  return client_udp_.has_value();
}

// Without a keyed cipher, the result is the plaintext itself.
std::optional<Bytes> ScriptedServer::Seal(std::span<const std::uint8_t> plain) {
  Bytes out;
  if (!cipher_->Encrypt(plain, &out)) return std::nullopt;
  return out;
}

// False until a datagram has come from the client, since its address is learned only from what
// arrives. The address is copied under the lock and the send made without it. True only when the
// whole datagram was sent.
bool ScriptedServer::SendRawDatagram(std::span<const std::uint8_t> raw) {
  std::optional<sockaddr_in> to;
  {
    std::lock_guard lock(mu_);
    to = client_udp_;
  }
  if (!to) return false;
  return sendto(udp_fd_, raw.data(), raw.size(), 0, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) ==
         static_cast<ssize_t>(raw.size());
}

bool ScriptedServer::SendDatagram(std::span<const std::uint8_t> plain) {
  auto out = Seal(plain);
  return out && SendRawDatagram(*out);
}

bool ScriptedServer::SendVoiceDatagram(std::uint32_t session, std::int64_t sequence,
                                       std::span<const std::uint8_t> opus) {
  return SendDatagram(ServerVoicePacket(session, sequence, opus));
}

// Sealed like SendDatagram, but sent through wrong_fd_ to the client's last known address. False
// when no address is known yet or sealing fails.
bool ScriptedServer::SendDatagramFromWrongAddress(std::span<const std::uint8_t> plain) {
  std::optional<sockaddr_in> to;
  {
    std::lock_guard lock(mu_);
    to = client_udp_;
  }
  auto out = to ? Seal(plain) : std::nullopt;
  if (!out) return false;
  return sendto(wrong_fd_, out->data(), out->size(), 0, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) ==
         static_cast<ssize_t>(out->size());
}

}  // namespace kivo::testing
