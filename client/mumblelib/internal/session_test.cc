/*
 * Tests a Session's whole lifecycle against scripted servers that live in memory. The fixture's
 * dial function gives each successful Connect a fresh ScriptedPeer joined by a MemoryTransport and
 * records it, while a loopback UdpPeer plays the server's voice port. Tests act as the server by
 * sending messages from the peer, read back what the client wrote, and observe the session through
 * RecordingCallbacks events and a captured log. Since the session handles input asynchronously,
 * tests wait with Drain, WaitFor and WaitForLog rather than assuming order. Voice is checked on
 * the TCP tunnel and on UDP, where a server-side CryptState mirrors the client's cipher.
 */
#include "client/mumblelib/internal/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <future>
#include <set>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client/mumblelib/internal/testing.h"
#include "server/pkg/mumble/audio/audio.h"
#include "server/pkg/mumble/protocol/internal/testing.h"
#include "server/pkg/mumble/protocol/messages/messages.h"

namespace mumblelib::internal {
namespace {

namespace msg = mumble::protocol::messages;
namespace proto = mumble::protocol;
namespace crypto = mumble::crypto;
using mumble::protocol::internal::Hex;
using testing::RecordingCallbacks;
using testing::ScriptedPeer;
using Bytes = std::vector<std::uint8_t>;

// A loopback UDP socket standing in for the server's voice port.
class UdpPeer {
 public:
  // The port is left at zero, so the kernel picks a free loopback port; getsockname reads it back
  // into addr_, which the dial hands to each MemoryTransport as the server's UDP address.
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socklen_t len = sizeof in;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
    addr_ = NetAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&in), len);
  }
  ~UdpPeer() { ::close(fd_); }
  // Throws away what an earlier session sent.
  void Drain() {
    Bytes junk;
    // A wait of zero makes Recv return false as soon as nothing is queued, so this only empties
    // datagrams that have already arrived and never blocks.
    while (Recv(&junk, nullptr, 0)) {
    }
  }
  const NetAddr& addr() const { return addr_; }

  // The next datagram within `wait`, with its sender; false on time-out.
  bool Recv(Bytes* out, sockaddr_in6* from = nullptr, int wait_ms = 10000) {
    // Any poll result other than one ready descriptor, whether a time-out (0) or an error (-1), is
    // reported as a time-out.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return false;
    // The buffer is grown to 65536 bytes so any UDP payload fits, then shrunk to the received
    // length n.
    out->resize(65536);
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_, out->data(), out->size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return false;
    out->resize(static_cast<std::size_t>(n));
    if (from != nullptr) {
      // The sender is turned into IPv6 form so it can be passed straight back to SendTo, which
      // reads it as an IPv4-mapped address.
      NetAddr a = NetAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      *from = a.ToSockaddr6();
    }
    return true;
  }
  void SendTo(const Bytes& datagram, const sockaddr_in6& to) {
    // This socket is IPv4; the client's answer address is IPv4-mapped.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = to.sin6_port;
    // Bytes 12 to 15 of an IPv4-mapped IPv6 address hold the IPv4 address; the port is already in
    // network order and is copied unchanged.
    std::memcpy(&in.sin_addr, reinterpret_cast<const std::uint8_t*>(&to.sin6_addr) + 12, 4);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&in), sizeof in);
  }

 private:
  int fd_;
  NetAddr addr_;
};

class SessionTest : public ::testing::Test {
 protected:
  // Every test starts with a session on default Timing; tests that need other timers call
  // MakeSession again.
  void SetUp() override { MakeSession({}); }

  void MakeSession(Timing timing) {
    // The old session is destroyed first so none of its threads can still send datagrams; only
    // then does Drain discard what it left on the UDP socket.
    session_.reset();
    udp_.Drain();
    logs_.clear();  // no thread is left to write one
    // Log lines come from the session's own threads, so the sink appends under logMu_, and Logs()
    // copies under the same lock.
    session_ = std::make_unique<Session>(
        &events_,
        Logger([] { return std::chrono::system_clock::now(); },
               [this](std::string_view line) {
                 std::lock_guard<std::mutex> lock(logMu_);
                 logs_.emplace_back(line);
               }),
        [this](std::string_view, std::int64_t, std::shared_ptr<Cancel> cancel, DialTrust* trust,
               std::shared_ptr<Transport>* out) -> Error {
          // The pin is recorded on every dial, failing or not, so a test can check what a plain
          // Connect passes.
          dialedPin_ = trust->sha256;
          // A failing dial creates no peer and adds nothing to peers_, so LastPeer still returns
          // the previous connection's peer.
          if (dialError_) {
            trust->refused = dialRefused_;
            return dialError_;
          }
          // Every successful dial gets its own peer, and peers_ keeps all of them so a test can
          // still read from an old connection after a reconnect.
          auto peer = std::make_shared<ScriptedPeer>();
          *out = std::make_shared<testing::MemoryTransport>(peer->toClient, peer->fromClient, cancel,
                                                            udp_.addr());
          std::lock_guard<std::mutex> lock(peersMu_);
          peers_.push_back(peer);
          return Error();
        },
        timing);
  }

  // Requires at least one successful dial; back() on an empty vector is undefined.
  std::shared_ptr<ScriptedPeer> LastPeer() {
    std::lock_guard<std::mutex> lock(peersMu_);
    return peers_.back();
  }

  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(logMu_);
    return logs_;
  }
  // Polls up to 1000 times, 10 ms apart, so it gives up after about 10 seconds.
  bool WaitForLog(const std::string& part) {
    for (int i = 0; i < 1000; ++i) {
      for (const std::string& l : Logs()) {
        if (l.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Connects and answers like a server up to ServerSync (session 5, with
  // `max_bandwidth`); the client's Version and Authenticate are checked on
  // the way.
  std::shared_ptr<ScriptedPeer> ConnectAndSync(const std::string& password = "pw", std::uint32_t max_bandwidth = 0) {
    // EXPECT rather than ASSERT throughout, since gtest's ASSERT macros can only be used in
    // functions returning void.
    EXPECT_FALSE(session_->Connect("localhost", 64738, "alice", password));
    auto peer = LastPeer();
    proto::MessageType type;
    Bytes payload;
    EXPECT_TRUE(peer->Next(&type, &payload));
    EXPECT_EQ(type, proto::MessageVersion);
    peer->Send(proto::MessageVersion, msg::Version());
    EXPECT_TRUE(peer->Next(&type, &payload));
    EXPECT_EQ(type, proto::MessageAuthenticate);
    // The test waits for state 2 before sending ServerSync, so the recorded events always show
    // state 2 before state 3.
    EXPECT_TRUE(events_.WaitFor("state 2"));
    msg::ServerSync sync;
    sync.Session = 5;
    sync.MaxBandwidth = max_bandwidth;
    peer->Send(proto::MessageServerSync, sync);
    EXPECT_TRUE(events_.WaitFor("state 3"));
    return peer;
  }

  // Lets the receive loop finish every frame sent so far: a ChannelState
  // sent last is handled last. It waits for the channels event, not the
  // table, since the event follows the table and would otherwise land
  // after a test has cleared the events it checks.
  void Drain(ScriptedPeer& peer) {
    // The counter is static, so it is shared by every test in the process and each Drain sends a
    // channel ID never used before: the first is 1001. The comma in the searched text keeps ID
    // 1001 from matching 10011.
    static std::uint32_t marker = 1000;
    msg::ChannelState c;
    c.ChannelID = ++marker;
    peer.Send(proto::MessageChannelState, c);
    const std::string id = "\"ID\":" + std::to_string(marker) + ",";
    for (int i = 0; i < 1000; ++i) {
      for (const std::string& e : events_.Events()) {
        if (e.starts_with("channels ") && e.find(id) != std::string::npos) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Reached after about 1000 polls of 5 ms, roughly 5 seconds, without the marker's channels
    // event.
    FAIL() << "receive loop stuck";
  }

  RecordingCallbacks events_;
  UdpPeer udp_;
  Error dialError_;
  std::optional<UntrustedCertificate> dialRefused_;  // what a failing dial reports it refused
  std::string dialedPin_;                            // the fingerprint the last dial was asked to trust
  std::mutex peersMu_;
  std::vector<std::shared_ptr<ScriptedPeer>> peers_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
  // Declared last so it is destroyed first: its threads and callbacks refer to events_, udp_, the
  // peers and the log members, which must outlive it.
  std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, ConnectSendsVersionAndAuthenticateAndReportsEachStateOnce) {
  ASSERT_FALSE(session_->Connect("localhost", 64738, "alice", "secret"));
  auto peer = LastPeer();
  proto::MessageType type;
  Bytes payload;
  ASSERT_TRUE(peer->Next(&type, &payload));
  ASSERT_EQ(type, proto::MessageVersion);
  msg::Version v;
  ASSERT_FALSE(v.Unmarshal(payload));
  EXPECT_EQ(v.Release, "kivo-Android");
  EXPECT_EQ(v.OS, "Android");
  EXPECT_EQ(v.OSVersion, "12+");
  // The advertised crypto modes and the release strings are fixed values the client always sends
  // in its first Version.
  EXPECT_EQ(v.CryptoModes, 7u);
  EXPECT_EQ(v.VersionV1, 0u);
  EXPECT_EQ(v.VersionV2, 0u);

  peer->Send(proto::MessageVersion, msg::Version());
  ASSERT_TRUE(peer->Next(&type, &payload));
  ASSERT_EQ(type, proto::MessageAuthenticate);
  msg::Authenticate expected;
  expected.Username = "alice";
  expected.Password = "secret";
  expected.Opus = true;
  Bytes want;
  expected.Marshal(&want);
  EXPECT_EQ(payload, want);

  msg::ServerSync sync;
  sync.Session = 5;
  peer->Send(proto::MessageServerSync, sync);
  peer->Send(proto::MessageServerSync, sync);  // a second one changes no state
  ASSERT_TRUE(events_.WaitFor("state 3"));
  // Drain makes sure the duplicate ServerSync has been handled before the state is read.
  Drain(*peer);
  EXPECT_EQ(session_->GetConnectionState(), StateConnected);

  // Connect while connected: success, no event, no new connection.
  events_.Clear();
  EXPECT_FALSE(session_->Connect("localhost", 64738, "bob", ""));
  EXPECT_TRUE(events_.Events().empty());
  // The lock is held until the end of the test; nothing else takes it by then.
  std::lock_guard<std::mutex> lock(peersMu_);
  EXPECT_EQ(peers_.size(), 1u);
}

TEST_F(SessionTest, FailedDialReportsErrorAndStateFourAndAllowsANewConnect) {
  dialError_ = Error::New("dial tcp [::1]:64738: connection refused");
  Error err = session_->Connect("::1", 64738, "alice", "");
  // Connect returns the dial's own error, and the events show the state passing through 1 to 4
  // with the error text in between.
  EXPECT_EQ(err, dialError_);
  EXPECT_EQ(events_.Events(), (std::vector<std::string>{
                                  "state 1", "error dial tcp [::1]:64738: connection refused", "state 4"}));
  EXPECT_EQ(session_->GetConnectionState(), StateError);

  // With dialError_ cleared the next dial succeeds; only state 1 is reported because this peer
  // never answers.
  dialError_ = Error();
  events_.Clear();
  EXPECT_FALSE(session_->Connect("localhost", 64738, "alice", ""));
  EXPECT_EQ(events_.Events(), (std::vector<std::string>{"state 1"}));
}

TEST_F(SessionTest, ARefusedCertificateIsReportedAfterStateFourAndThePinReachesTheDial) {
  // A 64-character fingerprint, which the dial must receive unchanged through ConnectTrusting.
  const std::string pin(64, 'a');
  dialError_ = Error::New("tls: certificate verify failed: self-signed certificate");
  dialRefused_ = UntrustedCertificate{};
  dialRefused_->sha256 = std::string(64, 'b');
  dialRefused_->reason = "self-signed certificate";
  dialRefused_->pinned = true;
  Error err = session_->ConnectTrusting("127.0.0.1", 64738, "alice", "secret", pin);
  EXPECT_EQ(err, dialError_);
  EXPECT_EQ(dialedPin_, pin);
  // The untrusted event comes after state 4 and carries the refused certificate's fingerprint, its
  // reason, and "pinned" because pinned is set.
  EXPECT_EQ(events_.Events(), (std::vector<std::string>{
                                  "state 1", "error tls: certificate verify failed: self-signed certificate", "state 4",
                                  "untrusted " + std::string(64, 'b') + " self-signed certificate pinned"}));

  // A plain Connect trusts no pin; a failure without a refused certificate
  // reports none.
  dialRefused_.reset();
  dialError_ = Error::New("dial tcp 127.0.0.1:64738: connection refused");
  events_.Clear();
  (void)session_->Connect("127.0.0.1", 64738, "alice", "");
  EXPECT_EQ(dialedPin_, "");
  EXPECT_EQ(events_.Events(),
            (std::vector<std::string>{"state 1", "error dial tcp 127.0.0.1:64738: connection refused", "state 4"}));
}

TEST_F(SessionTest, RejectThenHangupReportsBothFailures) {
  struct Case {
    msg::RejectType type;
    const char* reason;
    const char* error;
  };
  // A wrong password maps to a named error; another reject type is reported as an unknown network
  // error carrying the server's reason.
  const Case cases[] = {
      {msg::RejectWrongServerPW, "Wrong password", "error WRONG_SERVER_PASSWORD"},
      {msg::RejectServerFull, "Server is full", "error unknown network Server is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    MakeSession({});
    events_.Clear();
    ASSERT_FALSE(session_->Connect("localhost", 64738, "alice", ""));
    auto peer = LastPeer();
    msg::Reject r;
    r.Type = c.type;
    r.Reason = c.reason;
    peer->Send(proto::MessageReject, r);
    ASSERT_TRUE(events_.WaitFor("state 4"));
    // The hangup after a Reject is a second failure: it adds error EOF and another state 4 before
    // the final state 0.
    peer->Hangup();
    ASSERT_TRUE(events_.WaitFor("state 0"));
    EXPECT_EQ(events_.Events(),
              (std::vector<std::string>{"state 1", c.error, "state 4", "error EOF", "state 4", "state 0"}));
  }
}

TEST_F(SessionTest, ConnectInStateFourEndsTheOldConnectionQuietly) {
  ASSERT_FALSE(session_->Connect("localhost", 64738, "alice", ""));
  auto old = LastPeer();
  msg::Reject r;
  r.Type = msg::RejectWrongServerPW;
  old->Send(proto::MessageReject, r);
  ASSERT_TRUE(events_.WaitFor("state 4"));
  events_.Clear();
  ASSERT_FALSE(session_->Connect("localhost", 64738, "alice", "right"));
  proto::MessageType type;
  Bytes payload;
  // The old peer still holds the client's first Version; the next read returning false shows the
  // new Connect closed it.
  ASSERT_TRUE(old->Next(&type, &payload));  // the first Version
  EXPECT_FALSE(old->Next(&type, &payload));  // then the end: it was closed
  ASSERT_TRUE(LastPeer()->Next(&type, &payload));
  EXPECT_EQ(type, proto::MessageVersion);
  // The pause gives any late event from the closed connection time to appear; only state 1 of the
  // new one may be recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(events_.Events(), (std::vector<std::string>{"state 1"}));
}

TEST_F(SessionTest, SilentServerTimesOutOnce) {
  Timing t;
  // With a 200 ms read time-out and a peer that sends nothing after ServerSync, the connection
  // fails on its own.
  t.readTimeout = std::chrono::milliseconds(200);
  MakeSession(t);
  ConnectAndSync();
  ASSERT_TRUE(events_.WaitFor("state 0"));
  // 400 ms is two more time-out periods; a repeated time-out would add events to the list checked
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // bandwidth 0 comes from the ServerSync sent without a limit, reported before state 3.
  EXPECT_EQ(events_.Events(), (std::vector<std::string>{"state 1", "state 2", "bandwidth 0", "state 3",
                                                        "error pipe: read timed out", "state 4", "state 0"}));
}

// ServerSync states the limit on every connection (0: none), before
// Connected; a ServerConfig changes it only when it holds one.
TEST_F(SessionTest, TheServersVoiceLimitComesFromServerSyncAndFromServerConfigsThatHoldOne) {
  auto peer = ConnectAndSync("pw", 56000);
  // The middle config holds 0, meaning no limit, so it must produce no bandwidth event and leave
  // 48000 in force until 72000 arrives.
  for (std::uint32_t limit : {48000u, 0u, 72000u}) {
    msg::ServerConfig cfg;
    cfg.MaxBandwidth = limit;
    cfg.MaxUsers = 10;
    peer->Send(proto::MessageServerConfig, cfg);
  }
  Drain(*peer);
  std::vector<std::string> reported = events_.Events();
  std::erase_if(reported, [](const std::string& e) { return e.starts_with("channels "); });  // Drain's
  EXPECT_EQ(reported, (std::vector<std::string>{"state 1", "state 2", "bandwidth 56000", "state 3", "bandwidth 48000",
                                                "bandwidth 72000"}));

  session_->Disconnect();
  events_.Clear();
  // Disconnect and a new sync: the limit of 56000 from before must not carry over.
  ConnectAndSync("pw", 0);  // a server that states no limit
  EXPECT_EQ(events_.Events(), (std::vector<std::string>{"state 1", "state 2", "bandwidth 0", "state 3"}));
}

TEST_F(SessionTest, SelfMuteAndDeafSendUserStateOnlyWhenConnected) {
  ASSERT_FALSE(session_->Connect("localhost", 64738, "alice", ""));
  auto peer = LastPeer();
  proto::MessageType type;
  Bytes payload;
  ASSERT_TRUE(peer->Next(&type, &payload));
  peer->Send(proto::MessageVersion, msg::Version());
  ASSERT_TRUE(peer->Next(&type, &payload));
  ASSERT_TRUE(events_.WaitFor("state 2"));
  EXPECT_FALSE(session_->SendSelfMute(true));  // state 2: nothing is sent
  msg::ServerSync sync;
  sync.Session = 5;
  peer->Send(proto::MessageServerSync, sync);
  ASSERT_TRUE(events_.WaitFor("state 3"));

  // Deafening mutes as well; undeafening gives back the mute chosen
  // before, in the same UserState (SelfMute is field 9, SelfDeaf 10).
  EXPECT_FALSE(session_->SendSelfMute(true));
  EXPECT_FALSE(session_->SendSelfMute(false));
  EXPECT_FALSE(session_->SendSelfDeaf(true));
  EXPECT_FALSE(session_->SendSelfDeaf(false));
  EXPECT_FALSE(session_->SendSelfMute(true));
  EXPECT_FALSE(session_->SendSelfDeaf(true));
  EXPECT_FALSE(session_->SendSelfDeaf(false));
  for (const char* want : {"08 05 48 01", "08 05 48 00", "08 05 48 01 50 01", "08 05 48 00 50 00", "08 05 48 01",
                           "08 05 48 01 50 01", "08 05 48 01 50 00"}) {
    // NextNonPing skips the keepalive pings the session may send between control messages.
    ASSERT_TRUE(peer->NextNonPing(&type, &payload));
    EXPECT_EQ(type, proto::MessageUserState);
    EXPECT_EQ(payload, Hex(want));
  }

  // A new connection starts unmuted: the mute of the last one is not
  // restored.
  session_->Disconnect();
  events_.Clear();
  peer = ConnectAndSync();
  // After reconnecting, undeafening sends mute off as well, since the new connection's chosen mute
  // is false.
  EXPECT_FALSE(session_->SendSelfDeaf(false));
  ASSERT_TRUE(peer->NextNonPing(&type, &payload));
  EXPECT_EQ(payload, Hex("08 05 48 00 50 00"));
}

// A text goes to the own user's channel as given; the server's limit, once
// stated, counts UTF-16 code units, and a refused text sends nothing.
TEST_F(SessionTest, TextMessagesGoToTheOwnChannelWithinTheServersLimit) {
  // Before any connection the call fails with ErrNotConnected and sends nothing.
  EXPECT_EQ(session_->SendTextMessage("early"), ErrNotConnected);
  auto peer = ConnectAndSync();
  EXPECT_EQ(session_->SendTextMessage(""), ErrEmptyMessage);
  EXPECT_FALSE(session_->SendTextMessage("a&amp;b"));  // no limit yet, own user unknown: the root
  msg::UserState me;
  me.Session = 5;
  me.ChannelID = 3;
  me.SetFields = msg::UserStateSetSession | msg::UserStateSetChannelID;
  peer->Send(proto::MessageUserState, me);
  msg::ServerConfig cfg;
  // A limit of 3 code units, so each text below is judged against 3.
  cfg.MessageLength = 3;
  peer->Send(proto::MessageServerConfig, cfg);
  msg::ServerConfig other;  // states other settings only: the limit stays
  other.MaxUsers = 10;
  peer->Send(proto::MessageServerConfig, other);
  Drain(*peer);
  // Four ASCII characters are four UTF-16 units, one over the limit.
  EXPECT_EQ(session_->SendTextMessage("abcd"), ErrMessageTooLong);
  EXPECT_EQ(session_->SendTextMessage("\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), ErrMessageTooLong);  // 4 units
  EXPECT_FALSE(session_->SendTextMessage("\xC3\xA9\xF0\x9F\x98\x80"));                          // 3 units, 6 bytes
  // Markup is sent as given, unescaped: three characters, three units.
  EXPECT_FALSE(session_->SendTextMessage("<b>"));
  proto::MessageType type;
  Bytes payload;
  // One payload per accepted text: the first, sent before the own user's channel was known,
  // differs from the two sent after it in its channel field.
  for (const char* want :
       {"18 00 2A 07 61 26 61 6D 70 3B 62", "18 03 2A 06 C3 A9 F0 9F 98 80", "18 03 2A 03 3C 62 3E"}) {
    ASSERT_TRUE(peer->NextNonPing(&type, &payload));
    EXPECT_EQ(type, proto::MessageTextMessage);
    EXPECT_EQ(payload, Hex(want));
  }
  session_->Disconnect();
  EXPECT_EQ(session_->SendTextMessage("late"), ErrNotConnected);
  events_.Clear();
  ConnectAndSync();  // a new connection starts again without a limit
  // Four units would have been refused under the old limit of 3; the new connection has none.
  EXPECT_FALSE(session_->SendTextMessage("abcd"));
}

TEST_F(SessionTest, DisconnectReportsStateZeroOnceAndTheNextConnectStartsWithEmptyTables) {
  EXPECT_EQ(session_->GetConnectionState(), StateDisconnected);
  session_->Disconnect();  // state 0: nothing
  EXPECT_TRUE(events_.Events().empty());

  auto peer = ConnectAndSync();
  msg::UserState u;
  u.Session = 5;
  u.Name = "alice";
  u.SetFields = msg::UserStateSetSession | msg::UserStateSetName;
  peer->Send(proto::MessageUserState, u);
  Drain(*peer);
  events_.Clear();
  session_->Disconnect();
  // The second Disconnect finds state 0 and reports nothing, hence a single state 0 event.
  session_->Disconnect();
  EXPECT_EQ(events_.Events(), (std::vector<std::string>{"state 0"}));
  proto::MessageType type;
  Bytes payload;
  // Next returns false once the client has closed its side.
  while (peer->Next(&type, &payload)) {
  }  // the server sees the connection end

  // The users table from the ended connection is kept for reading until the next Connect clears
  // both tables.
  EXPECT_EQ(nlohmann::json::parse(session_->GetUsersJSON()).size(), 1u);  // until the next connect
  EXPECT_FALSE(session_->Connect("localhost", 64738, "alice", ""));
  EXPECT_EQ(session_->GetUsersJSON(), "[]");
  EXPECT_EQ(session_->GetChannelsJSON(), "[]");
}

TEST_F(SessionTest, TableMessagesNotifyWithTheWholeTable) {
  Timing each;
  // A zero table burst makes every table change emit its event immediately instead of being
  // grouped.
  each.tableBurst = {};  // every change reported at once
  MakeSession(each);
  auto peer = ConnectAndSync();
  session_->SetVoiceDebug(true);
  events_.Clear();
  msg::ChannelState c;
  c.ChannelID = 0;
  c.Name = "Root";
  peer->Send(proto::MessageChannelState, c);
  msg::UserState u;
  u.Session = 9;
  u.SelfMute = true;
  u.SetFields = msg::UserStateSetSession | msg::UserStateSetSelfMute;
  peer->Send(proto::MessageUserState, u);
  msg::UserRemove gone;
  gone.Session = 77;  // unknown: still notifies
  peer->Send(proto::MessageUserRemove, gone);
  peer->SendRaw(proto::MessageChannelState, Hex("9B 06"));  // field 99, wire type 3
  msg::TextMessage to_channel;
  to_channel.Actor = 9;
  to_channel.ChannelID = {1};
  to_channel.Message = "hi <all>";
  peer->Send(proto::MessageTextMessage, to_channel);
  msg::TextMessage to_tree;
  to_tree.Actor = 9;
  to_tree.TreeID = {0};
  to_tree.Message = "psst";
  peer->Send(proto::MessageTextMessage, to_tree);
  msg::PhotoShared photo;
  photo.ID = "p1";
  photo.SenderSession = 9;
  photo.SenderName = "bob";
  photo.URL = "https://example.invalid/p1.jpg";
  peer->Send(proto::MessagePhotoShared, photo);
  // Six events are expected: the channel, the user, the removal (which still reports the users
  // table), two texts and the photo; the malformed ChannelState yields none.
  ASSERT_TRUE(events_.WaitForCount(6));
  std::string user =
      R"({"Session":9,"UserID":0,"Name":"","ChannelID":0,"Mute":false,"Deaf":false,)"
      R"("SelfMute":true,"SelfDeaf":false,"Suppress":false,"PrioritySpeaker":false,)"
      R"("Recording":false,"Texture":null,"Comment":""})";
  EXPECT_EQ(events_.Events(),
            (std::vector<std::string>{
                R"(channels [{"ID":0,"ParentID":0,"Name":"Root","Description":"","Position":0,)"
                R"("MaxUsers":0,"Temporary":false,"Links":null}])",
                "users [" + user + "]", "users [" + user + "]", "text 9 hi <all> public",
                "text 9 psst private", "photo p1 9 bob https://example.invalid/p1.jpg"}));
  EXPECT_TRUE(WaitForLog("WARN [MUMBLELIB] handle error err=\"wire: invalid tag\""));
  // The malformed frame is still logged on receipt, with its two-byte length, before parsing
  // fails.
  EXPECT_TRUE(WaitForLog("INFO [MUMBLELIB] received message type=7 len=2"));
}

TEST_F(SessionTest, DiagnosticsDependOnTheVoiceDebugSwitchAndNeverShowThePassword) {
  auto peer = ConnectAndSync("hunter2-secret");
  // With voice debug off, connecting writes no log lines.
  EXPECT_TRUE(Logs().empty());
  session_->SetVoiceDebug(true);
  msg::ServerConfig cfg;
  cfg.MaxBandwidth = 72000;
  cfg.MaxUsers = 10;
  peer->Send(proto::MessageServerConfig, cfg);
  msg::PermissionDenied denied;
  denied.Type = msg::DenyPermission;
  denied.Reason = "no way";
  peer->Send(proto::MessagePermissionDenied, denied);
  // A Version after sync makes the client send Authenticate again, which holds the password; the
  // checks below show it reaches neither logs nor events.
  peer->Send(proto::MessageVersion, msg::Version());  // answered with Authenticate again
  ASSERT_TRUE(WaitForLog("INFO [MUMBLELIB] ServerConfig max_bandwidth=72000 max_users=10"));
  ASSERT_TRUE(WaitForLog("WARN [MUMBLELIB] PermissionDenied type=1 reason=\"no way\""));
  ASSERT_TRUE(WaitForLog("received message type=0 len=0"));
  peer->Hangup();
  ASSERT_TRUE(events_.WaitFor("state 0"));
  ASSERT_TRUE(WaitForLog("WARN [MUMBLELIB] read error err=EOF"));
  for (const std::string& l : Logs()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
  for (const std::string& e : events_.Events()) EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
}

TEST_F(SessionTest, KeepaliveSendsPingWithTheTimeInMilliseconds) {
  Timing t;
  // A 50 ms keepalive makes a Ping the first message after sync.
  t.keepalive = std::chrono::milliseconds(50);
  MakeSession(t);
  auto peer = ConnectAndSync();
  proto::MessageType type;
  Bytes payload;
  ASSERT_TRUE(peer->Next(&type, &payload));
  ASSERT_EQ(type, proto::MessagePing);
  msg::Ping ping;
  ASSERT_FALSE(ping.Unmarshal(payload));
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The timestamp is milliseconds since the epoch; a 60 s tolerance allows for clock reads on
  // different threads.
  EXPECT_NEAR(static_cast<double>(ping.Timestamp), static_cast<double>(now), 60000.0);
  msg::Ping only;
  only.Timestamp = ping.Timestamp;
  // Comparing with a Ping that sets only Timestamp proves the client fills no other field.
  EXPECT_EQ(ping, only);
}

TEST_F(SessionTest, CryptSetupChoosesTheModeByKeyLengthAndRepliesOnlyInLegacy) {
  struct Case {
    const char* name;
    std::size_t keyLen;
    bool repliesToFirst;
  };
  // The key length alone picks the mode: 32 bytes secure, 16 legacy, none lite; only legacy
  // answers CryptSetup.
  const Case cases[] = {{"secure", 32, false}, {"legacy", 16, true}, {"lite", 0, false}};
  const Bytes clientNonce(16, 0xC1), serverNonce(16, 0x5E);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeSession({});
    auto peer = ConnectAndSync();
    msg::CryptSetup setup;
    if (c.keyLen > 0) setup.Key = Bytes(c.keyLen, 0x4B);
    setup.ClientNonce = clientNonce;
    setup.ServerNonce = serverNonce;
    peer->Send(proto::MessageCryptSetup, setup);
    peer->Send(proto::MessageCryptSetup, msg::CryptSetup());  // an empty request
    Drain(*peer);
    // The UserState this sends marks the end of the client's replies: in secure and lite it must
    // be the very next message, proving nothing was answered.
    ASSERT_FALSE(session_->SendSelfMute(true));  // a marker frame
    proto::MessageType type;
    Bytes payload;
    if (c.repliesToFirst) {
      for (int i = 0; i < 2; ++i) {  // the first CryptSetup and the empty one
        ASSERT_TRUE(peer->NextNonPing(&type, &payload));
        ASSERT_EQ(type, proto::MessageCryptSetup);
        msg::CryptSetup reply;
        ASSERT_FALSE(reply.Unmarshal(payload));
        EXPECT_FALSE(reply.Key.has_value());
        EXPECT_TRUE(reply.ClientNonce.empty());
        // In legacy mode the reply hands back the client's own encrypt nonce, unchanged since no
        // voice has been encrypted.
        EXPECT_EQ(reply.ServerNonce, clientNonce);  // our encrypt nonce, unused so far
      }
    }
    ASSERT_TRUE(peer->NextNonPing(&type, &payload));
    EXPECT_EQ(type, proto::MessageUserState);
  }
}

TEST_F(SessionTest, LegacyResyncNonceMustBeSixteenBytes) {
  auto peer = ConnectAndSync();
  session_->SetVoiceDebug(true);
  msg::CryptSetup setup;
  setup.Key = Bytes(16, 1);
  setup.ClientNonce = Bytes(16, 2);
  setup.ServerNonce = Bytes(16, 3);
  peer->Send(proto::MessageCryptSetup, setup);
  msg::CryptSetup resync;
  resync.ClientNonce = Bytes(15, 4);
  // A resync nonce of 15 bytes is rejected by the legacy cipher; the error only shows in the log.
  peer->Send(proto::MessageCryptSetup, resync);
  EXPECT_TRUE(WaitForLog("handle error err=\"crypto: legacy dec nonce must be 16 bytes\""));
}

TEST_F(SessionTest, VoiceGoesThroughTheTunnelWithoutAnEcho) {
  const Bytes opus = {0xAA, 0xBB, 0xCC};
  auto peer = ConnectAndSync();
  msg::CryptSetup setup;
  setup.Key = Bytes(32, 1);
  peer->Send(proto::MessageCryptSetup, setup);
  Drain(*peer);
  ASSERT_FALSE(session_->SendVoiceFrame(opus));
  ASSERT_FALSE(session_->SendVoiceFrame(opus));
  // With no UDP echo every frame goes through the tunnel; the expected sequence values run 0, 1,
  // 3, 4 because AdvanceVoiceSequence skips one number, and an empty frame is still sent.
  session_->AdvanceVoiceSequence();
  session_->SetVoiceTarget(30);
  ASSERT_FALSE(session_->SendVoiceFrame(opus));
  ASSERT_FALSE(session_->SendVoiceFrame({}));
  proto::MessageType type;
  Bytes payload;
  for (const char* want : {"80 00 03 AA BB CC", "80 01 03 AA BB CC", "9E 03 03 AA BB CC", "9E 04 00"}) {
    ASSERT_TRUE(peer->NextNonPing(&type, &payload));
    EXPECT_EQ(type, proto::MessageUDPTunnel);
    EXPECT_EQ(payload, Hex(want));
  }
}

TEST_F(SessionTest, TunnelVoiceNeverWaitsForAStuckConnectionAndKeepsTheNewestFrames) {
  auto peer = ConnectAndSync();
  peer->fromClient->Hold(true);  // the server stops reading
  ASSERT_FALSE(session_->SendVoiceFrame(Bytes{0}));
  ASSERT_TRUE(peer->fromClient->WaitForHeldWrite());  // the writer is stuck with frame 0
  // The caller never waits: the queue keeps the newest frames, drops the rest.
  const int later = static_cast<int>(kTunnelQueueFrames) + 5;
  for (int i = 1; i <= later; ++i) ASSERT_FALSE(session_->SendVoiceFrame(Bytes{static_cast<std::uint8_t>(i)}));
  EXPECT_TRUE(WaitForLog("WARN [MUMBLELIB] tunnel voice dropped frames=1"));  // the first drop at once
  EXPECT_EQ(session_->GetConnectionState(), StateConnected);

  peer->fromClient->Hold(false);
  proto::MessageType type;
  Bytes payload;
  std::vector<int> heard;
  while (heard.size() < kTunnelQueueFrames + 1 && peer->NextNonPing(&type, &payload)) {
    ASSERT_EQ(type, proto::MessageUDPTunnel);
    // Each frame is one byte, its index, so the last payload byte identifies which frame arrived.
    heard.push_back(payload.back());
  }
  std::vector<int> want{0};
  // The survivors are frame 0, already in the writer, then the newest kTunnelQueueFrames frames:
  // from later minus kTunnelQueueFrames plus one, which is 6, up to later.
  for (int i = later - static_cast<int>(kTunnelQueueFrames) + 1; i <= later; ++i) want.push_back(i);
  EXPECT_EQ(heard, want);

  // A writer stuck again is freed by Disconnect, which reports what is left.
  peer->fromClient->Hold(true);
  ASSERT_FALSE(session_->SendVoiceFrame(Bytes{0x77}));
  ASSERT_TRUE(peer->fromClient->WaitForHeldWrite());
  session_->Disconnect();
  EXPECT_TRUE(events_.WaitFor("state 0"));
  // Destroying the session joins the writer; the four drops not yet reported from the run above
  // then appear in one log line.
  session_.reset();  // joins the writer
  EXPECT_TRUE(WaitForLog("WARN [MUMBLELIB] tunnel voice dropped frames=4"));
}

TEST_F(SessionTest, ControlMessagesNeverWaitForAStuckConnectionAndGoAheadOfQueuedVoice) {
  auto peer = ConnectAndSync();
  peer->fromClient->Hold(true);  // the server stops reading
  ASSERT_FALSE(session_->SendVoiceFrame(Bytes{0}));
  ASSERT_TRUE(peer->fromClient->WaitForHeldWrite());  // the writer is stuck with frame 0
  // On a thread of its own, so that a call that waits for the connection
  // fails the test instead of hanging it.
  auto calls = std::async(std::launch::async, [this] {
    std::vector<Error> errs;
    errs.push_back(session_->SendVoiceFrame(Bytes{1}));
    errs.push_back(session_->SendSelfMute(true));
    errs.push_back(session_->SendVoiceFrame(Bytes{2}));
    errs.push_back(session_->SendSelfDeaf(true));
    return errs;
  });
  const bool answered = calls.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!answered) peer->fromClient->Hold(false);
  ASSERT_TRUE(answered) << "a call waited for the stuck connection";
  for (const Error& err : calls.get()) EXPECT_FALSE(err) << err.text();

  peer->fromClient->Hold(false);
  // Both UserStates reach the server before voice frames 1 and 2, though they were sent after
  // frame 1: control goes ahead of queued voice, while frame 0 was already in the writer.
  const std::vector<std::pair<proto::MessageType, std::string>> want{{proto::MessageUDPTunnel, "80 00 01 00"},
                                                                     {proto::MessageUserState, "08 05 48 01"},
                                                                     {proto::MessageUserState, "08 05 48 01 50 01"},
                                                                     {proto::MessageUDPTunnel, "80 01 01 01"},
                                                                     {proto::MessageUDPTunnel, "80 02 01 02"}};
  for (const auto& [wantType, wantPayload] : want) {
    proto::MessageType type;
    Bytes payload;
    ASSERT_TRUE(peer->NextNonPing(&type, &payload));
    EXPECT_EQ(type, wantType);
    EXPECT_EQ(payload, Hex(wantPayload));
  }

  // Stuck again, control messages are refused once the queue's bound is
  // reached, never dropped silently.
  peer->fromClient->Hold(true);
  ASSERT_FALSE(session_->SendSelfMute(false));
  ASSERT_TRUE(peer->fromClient->WaitForHeldWrite());
  // One SendSelfMute is stuck in the writer and kControlQueueFrames more fill the queue, so the
  // next control message is refused with ErrControlQueueFull.
  for (std::size_t i = 0; i < kControlQueueFrames; ++i) ASSERT_FALSE(session_->SendSelfMute(true));
  EXPECT_EQ(session_->SendSelfDeaf(true), ErrControlQueueFull);
  session_->Disconnect();  // frees the stuck writer
  EXPECT_TRUE(events_.WaitFor("state 0"));
  // In state 0 the call returns no error and sends nothing.
  EXPECT_FALSE(session_->SendSelfMute(true));  // state 0: nothing to send
}

TEST_F(SessionTest, TunnelledVoiceIsReported) {
  auto peer = ConnectAndSync();
  events_.Clear();
  peer->SendRaw(proto::MessageUDPTunnel, Hex("80 05 07 03 AA BB"));  // cut off: dropped
  peer->SendRaw(proto::MessageUDPTunnel, Hex("20 00 01 00"));  // no ping test here: voice
  peer->SendRaw(proto::MessageUDPTunnel, Hex("80 09 81 2C 02 AA BB EE"));
  // The truncated frame gives no event, so three frames yield only two voice events.
  ASSERT_TRUE(events_.WaitForCount(2));
  EXPECT_EQ(events_.Events(), (std::vector<std::string>{"voice 0 1 ", "voice 9 300 AABB"}));
}

TEST_F(SessionTest, FramesBeforeConnectedAreDroppedWithoutUsingASequenceNumber) {
  ASSERT_FALSE(session_->Connect("localhost", 64738, "alice", ""));
  auto peer = LastPeer();
  EXPECT_FALSE(session_->SendVoiceFrame(Bytes{1}));
  proto::MessageType type;
  Bytes payload;
  ASSERT_TRUE(peer->Next(&type, &payload));  // Version
  peer->Send(proto::MessageVersion, msg::Version());
  ASSERT_TRUE(peer->Next(&type, &payload));  // Authenticate
  ASSERT_TRUE(events_.WaitFor("state 2"));
  // Neither frame before state 3 is sent nor takes a sequence number, so the first frame after
  // ServerSync carries the payload of a connection's first frame.
  EXPECT_FALSE(session_->SendVoiceFrame(Bytes{1}));
  msg::ServerSync sync;
  peer->Send(proto::MessageServerSync, sync);
  ASSERT_TRUE(events_.WaitFor("state 3"));
  ASSERT_FALSE(session_->SendVoiceFrame(Bytes{1}));
  ASSERT_TRUE(peer->NextNonPing(&type, &payload));
  EXPECT_EQ(payload, Hex("80 00 01 01"));
}

// The server's half of the voice cipher: keyed with the nonces swapped.
crypto::CryptState ServerCrypt(std::size_t keyLen, const Bytes& clientNonce, const Bytes& serverNonce) {
  // The same rule as the CryptSetup cases: a 32-byte key means secure, no key lite, any other
  // length legacy.
  crypto::Mode mode = keyLen == 32 ? crypto::ModeSecure : keyLen == 0 ? crypto::ModeLite : crypto::ModeLegacy;
  crypto::CryptState s(mode);
  s.SetKey(Bytes(keyLen, 0x4B), serverNonce, clientNonce);
  return s;
}

Bytes Seal(crypto::CryptState& s, const Bytes& plain) {
  // The output holds the plain text plus the mode's fixed overhead.
  Bytes out(plain.size() + s.Overhead());
  EXPECT_FALSE(s.Encrypt(out, plain));
  return out;
}

Bytes Open(crypto::CryptState& s, const Bytes& datagram) {
  // Decrypts into a buffer of the datagram's size, then trims the overhead to leave the plain
  // text.
  Bytes out(datagram.size());
  EXPECT_FALSE(s.Decrypt(out, datagram));
  out.resize(datagram.size() - s.Overhead());
  return out;
}

TEST_F(SessionTest, UdpCarriesVoiceOnceThePingIsEchoed) {
  struct Case {
    const char* name;
    std::size_t keyLen;
    std::size_t overhead;
  };
  // The cipher overhead per mode in bytes: 28 for secure, 4 for legacy, none for lite.
  const Case cases[] = {{"secure", 32, 28}, {"legacy", 16, 4}, {"lite", 0, 0}};
  const Bytes clientNonce(16, 0xC1), serverNonce(16, 0x5E);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timing t;
    t.udpPing = std::chrono::milliseconds(50);
    MakeSession(t);
    session_->SetVoiceDebug(true);
    auto peer = ConnectAndSync();
    msg::CryptSetup setup;
    if (c.keyLen > 0) setup.Key = Bytes(c.keyLen, 0x4B);
    setup.ClientNonce = clientNonce;
    setup.ServerNonce = serverNonce;
    peer->Send(proto::MessageCryptSetup, setup);
    crypto::CryptState server = ServerCrypt(c.keyLen, clientNonce, serverNonce);

    Bytes datagram;
    sockaddr_in6 client;
    ASSERT_TRUE(udp_.Recv(&datagram, &client));
    // The first datagram on the server's port is the client's UDP ping: four bytes of payload plus
    // the mode's overhead.
    ASSERT_EQ(datagram.size(), 4 + c.overhead);
    EXPECT_EQ(Open(server, datagram), Hex("20 00 01 00"));

    // Voice before the echo goes through the tunnel.
    ASSERT_FALSE(session_->SendVoiceFrame(Bytes{0xAA}));
    proto::MessageType type;
    Bytes payload;
    ASSERT_TRUE(peer->NextNonPing(&type, &payload));
    while (type == proto::MessageCryptSetup) ASSERT_TRUE(peer->NextNonPing(&type, &payload));
    EXPECT_EQ(type, proto::MessageUDPTunnel);

    // Echoing the ping back is what moves voice from the tunnel to UDP; the log line confirms the
    // echo was received.
    udp_.SendTo(Seal(server, Hex("20 00 01 00")), client);
    ASSERT_TRUE(WaitForLog("[MUMBLELIB] UDP packet from=127.0.0.1:" + std::to_string(udp_.addr().port()) +
                           " len=4"));
    ASSERT_FALSE(session_->SendVoiceFrame(Bytes{0xBB, 0xCC}));
    for (;;) {  // pings may come first
      ASSERT_TRUE(udp_.Recv(&datagram));
      Bytes plain = Open(server, datagram);
      // Datagrams that begin like the ping are pings and are skipped until the voice frame
      // arrives.
      if (plain[0] == 0x20) continue;
      EXPECT_EQ(datagram.size(), 5 + c.overhead);
      EXPECT_EQ(plain, Hex("80 01 02 BB CC"));
      break;
    }

    // Voice from the server, and a datagram from another address.
    events_.Clear();
    {
      UdpPeer stranger;
      // The stranger's socket has another port, so its datagram is ignored even though it is
      // sealed with the right key.
      stranger.SendTo(Seal(server, Hex("80 07 01 01 DD")), client);
    }
    udp_.SendTo(Seal(server, Hex("80 09 02 01 EE")), client);
    ASSERT_TRUE(events_.WaitForCount(1));
    // The pause gives the stranger's datagram time to show up as an event if it had been accepted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(events_.Events(), (std::vector<std::string>{"voice 9 2 EE"}));
    // Lite mode has no cipher to fail, so the garbage datagram is tried only in keyed modes.
    if (c.keyLen > 0) {
      udp_.SendTo(Bytes{1, 2, 3}, client);
      EXPECT_TRUE(WaitForLog("WARN [MUMBLELIB] UDP decrypt failed err=\"crypto: invalid packet\""));
    }
    // The client's UDP socket listens on the IPv6 wildcard, which is why its address reaches the
    // server as IPv4-mapped.
    EXPECT_TRUE(WaitForLog("INFO [MUMBLELIB] UDP listening addr=[::]:"));
  }
}

TEST_F(SessionTest, SecondServerSyncStartsNoSecondUdpSocket) {
  Timing t;
  t.udpPing = std::chrono::milliseconds(20);
  MakeSession(t);
  auto peer = ConnectAndSync();
  msg::CryptSetup setup;
  // An empty CryptSetup selects lite mode, so the pings can be received without decrypting.
  peer->Send(proto::MessageCryptSetup, setup);  // lite: pings are plain
  msg::ServerSync sync;
  sync.Session = 6;
  peer->Send(proto::MessageServerSync, sync);
  std::set<std::uint16_t> ports;
  Bytes datagram;
  sockaddr_in6 from;
  // Ten pings at 20 ms intervals, all from one source port: a second socket would show a second
  // port.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(udp_.Recv(&datagram, &from));
    ports.insert(ntohs(from.sin6_port));
  }
  EXPECT_EQ(ports.size(), 1u);
  ASSERT_FALSE(session_->SendSelfMute(true));
  proto::MessageType type;
  Bytes payload;
  ASSERT_TRUE(peer->NextNonPing(&type, &payload));
  EXPECT_EQ(payload, Hex("08 06 48 01"));  // the later ServerSync's session
}

}  // namespace
}  // namespace mumblelib::internal
