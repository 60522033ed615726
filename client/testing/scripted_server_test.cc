// The scripted server against a client of the test's own: verified TLS,
// the login script, recorded frames, and UDP with the keys it handed out.
#include "client/testing/scripted_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/testing/tls_client.h"
#include "server/pkg/mumble/crypto/crypto.h"

namespace kivo::testing {
namespace {

// Each case starts a fresh server with its own certificate and a client that trusts only `ca`. The
// expected reason is OpenSSL's verify error text, and the server must accept exactly when the
// client reported no reason. The stranger's certificate chains to a CA the client was never given,
// so its issuer cannot be found.
TEST(ScriptedServer, TlsVerifiesOnlyWithTheRightCaAndName) {
  CertAuthority ca;
  CertAuthority stranger("Stranger CA");
  struct Case {
    const char* name;
    CertFiles cert;
    const char* host;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"localhost by ip", ca.IssueLocalhost(), "127.0.0.1", ""},
      {"localhost by name", ca.IssueLocalhost(), "localhost", ""},
      {"untrusted CA", stranger.IssueLocalhost(), "127.0.0.1", "unable to get local issuer certificate"},
      {"name mismatch", ca.Issue("other", {"wrong.example"}, {}), "localhost", "hostname mismatch"},
      {"ip mismatch", ca.Issue("otherip", {"localhost"}, {"127.0.0.2"}), "127.0.0.1", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.cert);
    TlsClient client;
    std::string reason;
    // Connect runs on its own thread because its handshake blocks until the server accepts in
    // WaitForClient; the join comes before `reason` is read.
    std::thread t([&] { reason = client.Connect(server.port(), ca.ca_file(), c.host); });
    bool accepted = server.WaitForClient();
    t.join();
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(accepted, reason.empty());
  }
}

// A client whose side of the login the test plays by hand.
class ScriptedServerLogin : public ::testing::Test {
 protected:
  // Plays the client's side of the login. Handshake runs on a thread because the server script
  // waits for the Version and Authenticate that this thread writes. With default options five
  // frames come back, CryptSetup, root and Lobby ChannelStates, the own UserState and ServerSync,
  // and ServerSync is kept in sync_.
  void Login(const CryptKeys& keys) {
    std::thread t([&] { ASSERT_EQ(client_.Connect(server_.port(), ca_.ca_file(), "127.0.0.1"), ""); });
    ASSERT_TRUE(server_.WaitForClient());
    t.join();
    std::thread script([&] {
      HandshakeOptions options;
      options.crypt = keys;
      EXPECT_TRUE(server_.Handshake(options));
    });
    ASSERT_TRUE(client_.WriteFrame(kVersion, Fields().String(2, "rig").payload()));
    auto version = client_.ReadFrame();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->first, kVersion);
    // Field 5 is written as true and comes back from the recorded frame as varint 1, checked
    // below.
    ASSERT_TRUE(client_.WriteFrame(kAuthenticate, Fields().String(1, "alice").Bool(5, true).payload()));
    std::vector<std::uint16_t> types;
    for (int i = 0; i < 5; ++i) {
      auto f = client_.ReadFrame();
      ASSERT_TRUE(f);
      types.push_back(f->first);
      if (f->first == kServerSync) sync_ = Decoded::Parse(f->second);
    }
    script.join();
    EXPECT_EQ(types, (std::vector<std::uint16_t>{kCryptSetup, kChannelState, kChannelState, kUserState, kServerSync}));
    // The server records what the client sent, so Authenticate can be checked after the login.
    auto auth = server_.WaitForFrame(kAuthenticate);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->Decode()->String(1), "alice");
    EXPECT_EQ(auth->Decode()->Varint(5), 1u);
  }

  void OpenUdp() {
    // Not connected: a connected socket would filter out the wrong address.
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The same port as TCP, since the server answers UDP on it.
    to_.sin_port = htons(static_cast<std::uint16_t>(server_.port()));
  }
  bool SendUdp(const Bytes& b) {
    return sendto(udp_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_) ==
           static_cast<ssize_t>(b.size());
  }
  // Receives one datagram within 5 s; `port` is its sender's port.
  std::optional<Bytes> Receive(int* port = nullptr) {
    // Waits at most 5000 ms; the 65536-byte buffer holds any UDP datagram and is then cut to the
    // received length.
    pollfd p{udp_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return std::nullopt;
    Bytes buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    if (port) *port = ntohs(from.sin_port);
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  // The UDP test closes its socket and sets -1 after each case, so nothing is closed twice.
  void TearDown() override {
    if (udp_ >= 0) close(udp_);
  }

  CertAuthority ca_;
  // Built after ca_ because members initialise in declaration order.
  ScriptedServer server_{ca_.IssueLocalhost()};
  TlsClient client_;
  std::optional<Decoded> sync_;
  int udp_ = -1;
  sockaddr_in to_{};
};

// Session 7 is HandshakeOptions' default. A ping is answered with its field 1 echoed; once answers
// are off, the 300 ms read times out, yet that ping is still recorded, giving 2. After CloseClient
// the client's read ends.
TEST_F(ScriptedServerLogin, PingsAreAnsweredAndFramesRecorded) {
  Login(CryptKeys::Legacy());
  ASSERT_TRUE(sync_);
  EXPECT_EQ(sync_->Varint(1), 7u);
  ASSERT_TRUE(client_.WriteFrame(kPing, Fields().Varint(1, 1234).payload()));
  auto pong = client_.ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, kPing);
  EXPECT_EQ(Decoded::Parse(pong->second)->Varint(1), 1234u);
  server_.SetAnswerPings(false);
  ASSERT_TRUE(client_.WriteFrame(kPing, Fields().Varint(1, 5).payload()));
  EXPECT_FALSE(client_.ReadFrame(milliseconds(300)));
  EXPECT_EQ(server_.CountFrames(kPing), 2u);
  server_.CloseClient();
  EXPECT_FALSE(client_.ReadFrame(milliseconds(2000)));
}

// Login again per case drops the previous client with its records, so nth 0 below finds this
// case's ping. Overhead is how much longer the ciphertext is: 4 bytes legacy, 28 secure.
TEST_F(ScriptedServerLogin, UdpSpeaksEveryModeWithTheKeysItHandedOut) {
  struct Case {
    const char* name;
    CryptKeys keys;
    mumble::crypto::Mode mode;
    std::size_t overhead;
  } cases[] = {
      {"legacy", CryptKeys::Legacy(), mumble::crypto::ModeLegacy, 4},
      {"secure", CryptKeys::Secure(), mumble::crypto::ModeSecure, 28},
  };
  // Header 0x20 has 001 in its top three bits, the type IsPing looks for.
  const Bytes ping{0x20, 0x00, 0x01, 0x00};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Login(c.keys);
    OpenUdp();
    mumble::crypto::CryptState mine(c.mode);
    // SetKey, Encrypt and Decrypt are asserted false on success; the test keys its side with the
    // nonces in the order the server handed them out.
    ASSERT_FALSE(mine.SetKey(c.keys.key, c.keys.client_nonce, c.keys.server_nonce));
    // Sized for the ciphertext: 4 + 4 = 8 bytes legacy, 4 + 28 = 32 secure.
    Bytes out(ping.size() + c.overhead);
    ASSERT_FALSE(mine.Encrypt(out, ping));
    ASSERT_TRUE(SendUdp(out));
    auto echo = Receive();
    ASSERT_TRUE(echo);
    Bytes plain(echo->size());
    ASSERT_FALSE(mine.Decrypt(plain, *echo));
    plain.resize(echo->size() - c.overhead);
    EXPECT_EQ(plain, ping);
    auto seen = server_.WaitForDatagram([](const Datagram& d) { return d.IsPing(); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->raw.size(), ping.size() + c.overhead);

    const Bytes opus{1, 2, 3};
    // The client's address was learnt from the ping above. Session 9, sequence 42 and length 3 are
    // each below 128, so each varint is one byte: 0x80 9 42 3 then 1 2 3.
    ASSERT_TRUE(server_.SendVoiceDatagram(9, 42, opus));
    int from_port = 0;
    auto voice = Receive(&from_port);
    ASSERT_TRUE(voice);
    EXPECT_EQ(from_port, server_.port());
    plain.assign(voice->size(), 0);
    ASSERT_FALSE(mine.Decrypt(plain, *voice));
    plain.resize(voice->size() - c.overhead);
    EXPECT_EQ(plain, (Bytes{0x80, 9, 42, 3, 1, 2, 3}));

    // Only arrival and a sender port other than the server's are checked.
    ASSERT_TRUE(server_.SendDatagramFromWrongAddress(opus));
    ASSERT_TRUE(Receive(&from_port));
    EXPECT_NE(from_port, server_.port());
    // The next case opens a fresh socket, so its ping comes from a new address.
    close(udp_);
    udp_ = -1;
  }
}

}  // namespace
}  // namespace kivo::testing
