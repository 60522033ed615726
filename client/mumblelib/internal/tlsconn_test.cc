/*
 * Tests TlsConn against loopback TLS servers using certificates made by the openssl tool in a
 * temporary directory. Tests cover name and IP checks, refused chains, pinned leaves, dial errors,
 * timeouts, deadlines and Close, and a writer running while a reader waits. Each test points
 * SSL_CERT_FILE at the CA it trusts before dialing, and each TestServer accepts a single
 * connection on its own thread.
 */
#include "client/mumblelib/internal/tlsconn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace mumblelib::internal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Test certificates made with the openssl tool: a CA, a second CA nobody
// trusts, and server certificates signed by the first for the names given.
class Certs {
 public:
  // Both CAs are made first, because Server signs with ca.pem and ca.key.
  Certs() {
    char tmpl[] = "/tmp/tlsconn_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout ca.key -out ca.pem");
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=OtherCA -keyout other.key -out other.pem");
    // "good" is valid for localhost and both loopback addresses. "othername" is valid only for
    // other.example, so it fails the name and address checks here.
    Server("good", "DNS:localhost,IP:127.0.0.1,IP:::1");
    Server("othername", "DNS:other.example");
  }
  ~Certs() { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The SHA-256 fingerprint the openssl tool gives for NAME.pem, as
  // lowercase hex without colons.
  std::string Fingerprint(const std::string& name) const {
    // Computed independently of TlsConn, so it checks HexSha256 against another source.
    std::string cmd = "openssl x509 -in " + Path(name + ".pem") + " -noout -fingerprint -sha256";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) pclose(p);
    std::string hex;
    // Only the text after '=' is kept, because the label before it contains hex letters. Colons
    // are dropped and letters lowercased, so "AB:CD" gives "abcd".
    for (char c : out.substr(out.find('=') + 1)) {
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    }
    return hex;
  }

 private:
  void Server(const std::string& name, const std::string& san) {
    std::ofstream(Path(name + ".ext")) << "subjectAltName=" << san << "\n";
    Run("openssl req -newkey rsa:2048 -nodes -subj /CN=server -keyout " + name + ".key -out " + name +
        ".csr");
    Run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " +
        name + ".pem -extfile " + name + ".ext");
  }
  // Runs in the temporary directory so the relative file names resolve. A failure stops only this
  // call and is recorded against the current test.
  void Run(const std::string& cmd) {
    std::string full = "cd " + dir_ + " && " + cmd + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
  }
  std::string dir_;
};

// Built on first use and then shared, so the openssl commands run once for all tests.
const Certs& TheCerts() {
  static Certs* certs = new Certs();
  return *certs;
}

// A one-connection TLS server on loopback. `serve` runs on its own thread
// with the accepted SSL (null when `tls` is false: the TCP connection is
// accepted and then left silent).
class TestServer {
 public:
  TestServer(const std::string& cert, std::function<void(SSL*)> serve, int family = AF_INET,
             bool tls = true) {
    // Bound to port 0 on loopback, so the kernel picks a free port, which getsockname reads back.
    listen_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    }
    ::bind(listen_, reinterpret_cast<sockaddr*>(&ss), len);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = NetAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).port();
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, TheCerts().Path(cert + ".pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, TheCerts().Path(cert + ".key").c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this, serve, tls] {
      // Accepts a single client. The destructor's shutdown wakes this accept if no client ever
      // came.
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      if (!tls) {
        char buf[4096];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }  // reads the ClientHello, answers nothing, until the client gives up
        ::close(fd);
        return;
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // `serve` runs only after a successful server-side handshake.
      if (SSL_accept(ssl) == 1) serve(ssl);
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~TestServer() {
    ::shutdown(listen_, SHUT_RDWR);
    // Waits for `serve` to return, so a serve function that loops needs the test to let it end
    // first.
    thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listen_;
  std::uint16_t port_;
  SSL_CTX* ctx_;
  std::thread thread_;
};

class TlsConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test server writes to sockets the client may have closed.
    std::signal(SIGPIPE, SIG_IGN);
    // Every test starts trusting the CA that signed both server certificates.
    Trust("ca.pem");
    ASSERT_FALSE(Cancel::New(&cancel_));
  }
  // Overwrites the variable each time, so the next Dial uses the new roots.
  void Trust(const std::string& ca) { setenv("SSL_CERT_FILE", TheCerts().Path(ca).c_str(), 1); }
  Error Dial(const std::string& host, std::int64_t port, std::shared_ptr<TlsConn>* out,
             std::chrono::milliseconds timeout = 10s) {
    return TlsConn::Dial(host, port, cancel_, timeout, out);
  }
  std::shared_ptr<Cancel> cancel_;
};

// Reads one byte and writes it back doubled, then closes with close_notify.
void EchoTwice(SSL* ssl) {
  char c;
  if (SSL_read(ssl, &c, 1) != 1) return;
  char out[2] = {c, c};
  SSL_write(ssl, out, 2);
  SSL_shutdown(ssl);
}

// Checks both paths: a DNS name checked as a name and sent as SNI, and an IPv4 literal checked as
// an address.
TEST_F(TlsConnTest, VerifiesTheChainAndTheNameOrIPAddress) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TestServer server("good", EchoTwice);
    std::shared_ptr<TlsConn> conn;
    ASSERT_FALSE(Dial(host, server.port(), &conn));
    std::uint8_t x = 'x';
    ASSERT_FALSE(conn->Write(std::span(&x, 1)));
    std::uint8_t buf[2];
    ASSERT_FALSE(mumble::protocol::ReadFull(*conn, buf));
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(buf[1], 'x');
    std::size_t n;
    // The server's close_notify after its two bytes must show up as ErrEOF, not as an error.
    EXPECT_EQ(conn->Read(buf, &n), mumble::protocol::ErrEOF);
    NetAddr peer;
    ASSERT_FALSE(conn->PeerAddress(&peer));
    EXPECT_EQ(peer.String(), "127.0.0.1:" + std::to_string(server.port()));
  }
}

TEST_F(TlsConnTest, IPv6LiteralIsBracketedAndCheckedAsAnAddress) {
  TestServer server("good", EchoTwice, AF_INET6);
  std::shared_ptr<TlsConn> conn;
  ASSERT_FALSE(Dial("::1", server.port(), &conn));
  NetAddr peer;
  ASSERT_FALSE(conn->PeerAddress(&peer));
  // The IPv6 peer address is written with brackets around it.
  EXPECT_EQ(peer.String(), "[::1]:" + std::to_string(server.port()));
}

TEST_F(TlsConnTest, RefusesUntrustedAndMismatchedCertificates) {
  struct Case {
    const char* trust;
    const char* cert;
    const char* host;
    const char* error;
  };
  // One case per reason: a chain from an untrusted CA, a name that is not in the certificate, and
  // an address that is not in it.
  const Case cases[] = {
      {"other.pem", "good", "localhost", "tls: certificate verify failed: unable to get local issuer certificate"},
      {"ca.pem", "othername", "localhost", "tls: certificate verify failed: hostname mismatch"},
      {"ca.pem", "othername", "127.0.0.1", "tls: certificate verify failed: IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Trust(c.trust);
    TestServer server(c.cert, [](SSL*) {});
    std::shared_ptr<TlsConn> conn;
    Error err = Dial(c.host, server.port(), &conn);
    EXPECT_EQ(err.text(), c.error);
    // A refused dial leaves `out` untouched.
    EXPECT_EQ(conn, nullptr);
  }
}

TEST_F(TlsConnTest, APinnedLeafIsTrustedAndAnyOtherIsRefusedBeforeAByteIsWritten) {
  const std::string good = TheCerts().Fingerprint("good");
  const std::string other = TheCerts().Fingerprint("othername");
  ASSERT_EQ(good.size(), 64u);
  const std::string wrong(64, '0');
  struct Case {
    const char* name;
    const char* trust;  // the system's roots
    const char* cert;
    const char* host;
    std::string pin;
    const char* error;  // empty: connects
    bool pinned = false;
  };
  // The pin only matters when verification fails. The third case passes on its verified chain,
  // although its pin matches nothing. The last two are refused, and `pinned` records that a pin
  // was set.
  const Case cases[] = {
      {"untrusted chain, its leaf pinned", "other.pem", "good", "localhost", good, ""},
      {"misnamed, its leaf pinned", "ca.pem", "othername", "localhost", other, ""},
      {"trusted chain, another leaf pinned", "ca.pem", "good", "localhost", wrong, ""},
      {"untrusted chain, no pin", "other.pem", "good", "localhost", "",
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {"untrusted chain, another leaf pinned", "other.pem", "good", "127.0.0.1", wrong,
       "tls: certificate verify failed: unable to get local issuer certificate", true},
      {"misnamed, another leaf pinned", "ca.pem", "othername", "localhost", good,
       "tls: certificate verify failed: hostname mismatch", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trust(c.trust);
    std::atomic<int> received{0};
    std::atomic<bool> served{false};
    TestServer server(c.cert, [&](SSL* ssl) {
      char buf[64];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) received += n;
      served = true;
    });
    // Each case needs a fresh cancellation, because Close on a successful case fires the shared
    // one.
    ASSERT_FALSE(Cancel::New(&cancel_));
    DialTrust trust{c.pin, std::nullopt};
    std::shared_ptr<TlsConn> conn;
    Error err = TlsConn::Dial(c.host, server.port(), cancel_, 10s, &trust, &conn);
    if (*c.error == '\0') {
      ASSERT_FALSE(err) << err.text();
      EXPECT_FALSE(trust.refused);
      std::uint8_t x = 'x';
      EXPECT_FALSE(conn->Write(std::span(&x, 1)));
      conn->Close();
      continue;
    }
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(conn, nullptr);
    ASSERT_TRUE(trust.refused);
    const UntrustedCertificate& r = *trust.refused;
    EXPECT_EQ(r.sha256, std::string(c.cert) == "good" ? good : other);
    EXPECT_EQ("tls: certificate verify failed: " + r.reason, c.error);
    EXPECT_EQ(r.pinned, c.pinned);
    EXPECT_EQ(r.subject, "CN=server");
    EXPECT_EQ(r.issuer, "CN=TestCA");
    EXPECT_NE(r.not_before.find("GMT"), std::string::npos) << r.not_before;
    EXPECT_NE(r.not_after.find("GMT"), std::string::npos) << r.not_after;
    // the handshake finished and the client closed without a byte of data
    for (int i = 0; i < 1000 && !served; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(served);
    EXPECT_EQ(received, 0);
  }
}

TEST_F(TlsConnTest, DialErrorsNameTheAddress) {
  // Bound but never listening, so a connect to this port is refused.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  ::bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  socklen_t len = sizeof in6;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in6), &len);
  std::uint16_t port = ntohs(in6.sin6_port);  // bound, not listening: refused
  std::shared_ptr<TlsConn> conn;
  EXPECT_EQ(Dial("::1", port, &conn).text(),
            "dial tcp [::1]:" + std::to_string(port) + ": Connection refused");
  ::close(fd);
  // A host containing a colon is bracketed in the phrase. Only the first 39 characters are
  // compared, because the lookup reason that follows depends on the resolver.
  Error err = Dial("localhost:64738", 64738, &conn);
  EXPECT_EQ(err.text().substr(0, 39), "dial tcp [localhost:64738]:64738: looku");
  EXPECT_EQ(Dial("localhost", 70000, &conn).text(), "dial tcp localhost:70000: invalid port");
}

TEST_F(TlsConnTest, HandshakeThatNeverCompletesTimesOut) {
  // The server accepts and reads the ClientHello but never answers, so only the 200 ms deadline
  // ends the handshake.
  TestServer server("good", nullptr, AF_INET, /*tls=*/false);
  std::shared_ptr<TlsConn> conn;
  EXPECT_EQ(Dial("127.0.0.1", server.port(), &conn, 200ms).text(), "tls: handshake timed out");
}

TEST_F(TlsConnTest, ReadDeadlineAndCloseEndAWaitingRead) {
  std::atomic<bool> done{false};
  // The server holds the connection open without sending until `done` is set, so its thread can be
  // joined.
  TestServer server("good", [&](SSL*) {
    while (!done) std::this_thread::sleep_for(5ms);
  });
  std::shared_ptr<TlsConn> conn;
  ASSERT_FALSE(Dial("localhost", server.port(), &conn));
  std::uint8_t buf[1];
  std::size_t n;
  conn->SetReadDeadline(Clock::now() + 100ms);
  // Nothing arrives, so the 100 ms deadline alone ends the read.
  EXPECT_EQ(conn->Read(buf, &n), ErrReadTimeout);

  // With the maximum deadline the read would wait forever. Only Close can end it.
  conn->SetReadDeadline(Clock::time_point::max());
  Error readErr;
  std::thread reader([&] { readErr = conn->Read(buf, &n); });
  std::this_thread::sleep_for(50ms);
  conn->Close();  // wakes the reader
  reader.join();
  EXPECT_EQ(readErr, ErrConnClosed);
  EXPECT_TRUE(cancel_->Fired());
  std::uint8_t x = 1;
  // After Close, Write returns at once without touching the socket.
  EXPECT_EQ(conn->Write(std::span(&x, 1)), ErrConnClosed);
  done = true;
}

TEST_F(TlsConnTest, WriterIsNotBlockedByAWaitingReader) {
  std::atomic<int> got{0};
  // Counts single bytes until the client closes.
  TestServer server("good", [&](SSL* ssl) {
    char c;
    while (SSL_read(ssl, &c, 1) == 1) ++got;
  });
  std::shared_ptr<TlsConn> conn;
  ASSERT_FALSE(Dial("localhost", server.port(), &conn));
  std::thread reader([&] {
    std::uint8_t buf[1];
    std::size_t n;
    // Waits with no deadline until Close ends it.
    conn->Read(buf, &n);
  });
  std::uint8_t x = 1;
  // Each write succeeds while the reader is still waiting, because the lock is not held during the
  // reader's poll.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(conn->Write(std::span(&x, 1)));
  conn->Close();
  reader.join();
}

}  // namespace
}  // namespace mumblelib::internal
