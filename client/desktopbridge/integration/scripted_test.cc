// kivo-bridge against the scripted server: the extensions (secure voice
// cipher, photos, echo target 30) and the paths a real server never takes.
#include "client/desktopbridge/integration/suite.h"

namespace kivo::integration {
namespace {

// Each test gets a new authority, a scripted server with a localhost certificate from it, and a
// bridge that trusts it. The constructor depends on ca_ being declared before server_ and bridge_,
// because members are initialized in declaration order.
class BridgeOnScripted : public ::testing::Test {
 protected:
  BridgeOnScripted() : server_(ca_.IssueLocalhost()), bridge_(StartBridge(ca_.ca_file())) {}

  // Every test ends through this check, so the tests themselves do not call ExpectOrderlyEnd.
  void TearDown() override { ExpectOrderlyEnd(*bridge_); }

  // Connects, plays the login and waits for state 3.
  void Login(const HandshakeOptions& options = {}) {
    // Sent without waiting, because the server has to take the TLS client before the reply can
    // arrive.
    ASSERT_TRUE(bridge_->SendJson(ConnectRequest(next_id_, server_.port(), "kivo")));
    ASSERT_TRUE(server_.WaitForClient()) << server_.last_tls_error();
    // The connect consumes this id here, so later helpers continue from the next one.
    auto reply = bridge_->WaitForResponse(next_id_++);
    ASSERT_TRUE(reply) << bridge_->Transcript();
    ASSERT_TRUE(reply->json.value("ok", false)) << reply->text;
    // Plays the server's side of the login with the given options, such as the session or the
    // crypt keys.
    ASSERT_TRUE(server_.Handshake(options));
    ASSERT_TRUE(bridge_->WaitForState(3)) << bridge_->Transcript();
  }

  // Turns on voice logging to stderr, which the tests search for lines such as the decrypt
  // failure.
  void Debug() { ASSERT_TRUE(bridge_->Request(Json{{"cmd", "set_voice_debug"}, {"id", next_id_++}, {"enabled", true}})); }

  // Each call consumes one request id, and the target applies to the frames sent after it.
  void Target(std::int64_t target) {
    ASSERT_TRUE(bridge_->Request(Json{{"cmd", "set_talk_target"}, {"id", next_id_++}, {"target", target}}));
  }

  // Sends one frame and returns the nth tunnel frame the server then holds.
  std::optional<ClientVoice> TunnelVoice(const Bytes& opus, std::size_t nth) {
    // Waits up to 5 s for the nth tunnel frame, counted from 0, and parses it as client voice.
    if (!bridge_->SendJson(SendVoice(opus))) return std::nullopt;
    auto frame = server_.WaitForFrame(kUDPTunnel, 5s, nth);
    if (!frame) return std::nullopt;
    return ClientVoice::Parse(frame->payload);
  }

  // Sends frames every 50 ms until one arrives by UDP; returns it.
  std::optional<Datagram> UdpVoice(const Bytes& opus) {
    // Matches decrypted datagrams whose first byte has 4 in its top three bits. For example, 0x80
    // >> 5 is 4, while a ping starting with 0x20 gives 1.
    auto is_voice = [](const Datagram& d) { return d.decrypted && !d.plain.empty() && (d.plain[0] >> 5) == 4; };
    // 200 tries of 50 ms each give voice about 10 s to move over to UDP.
    for (int i = 0; i < 200; ++i) {
      if (!bridge_->SendJson(SendVoice(opus))) return std::nullopt;
      if (auto d = server_.WaitForDatagram(is_voice, 50ms)) return d;
    }
    return std::nullopt;
  }

  // Sends frames every 100 ms until the tunnel carries its `nth` (from 0)
  // voice frame; returns that one.
  std::optional<ClientVoice> VoiceBackInTheTunnel(const Bytes& opus, std::size_t nth) {
    // 300 tries of 100 ms each allow about 30 s, well beyond the 8 s without echoes after which
    // voice returns to the tunnel.
    for (int i = 0; i < 300; ++i) {
      if (!bridge_->SendJson(SendVoice(opus))) return std::nullopt;
      if (auto frame = server_.WaitForFrame(kUDPTunnel, 100ms, nth)) return ClientVoice::Parse(frame->payload);
    }
    return std::nullopt;
  }

  // Waits until the client has pinged and the echo had time to arrive.
  bool PingEchoed() {
    // Nothing reports when the echo arrives, so after seeing the ping the helper waits 200 ms to
    // give the reply time to land.
    if (!server_.WaitForDatagram([](const Datagram& d) { return d.IsPing(); }, 6s)) return false;
    std::this_thread::sleep_for(200ms);
    return true;
  }

  CertAuthority ca_;
  ScriptedServer server_;
  std::unique_ptr<BridgeProcess> bridge_;
  // Shared by all helpers, so no id is used twice within a test.
  std::int64_t next_id_ = 1;
};

TEST_F(BridgeOnScripted, ThirtyTwoByteKeySelectsSecureModeWithoutReply) {
  HandshakeOptions options;
  options.crypt = CryptKeys::Secure();
  Login(options);
  // The first ping proves that the server can decrypt what the client sent with the secure key.
  auto ping = server_.WaitForDatagram([](const Datagram& d) { return d.IsPing(); }, 6s);
  ASSERT_TRUE(ping) << "no ping the server's GCM accepted";
  // The raw datagram is the 4-byte plain ping plus 28 bytes added by the cipher.
  EXPECT_EQ(ping->raw.size(), 4u + 28u);
  EXPECT_EQ(ping->plain, (Bytes{0x20, 0x00, 0x01, 0x00}));
  const Bytes opus{1, 2, 3, 4, 5};
  auto voice = UdpVoice(opus);  // sends until the echo has moved voice to UDP
  ASSERT_TRUE(voice);
  // Voice datagrams carry the same 28 bytes of overhead as the ping.
  EXPECT_EQ(voice->raw.size(), voice->plain.size() + 28);
  auto packet = ClientVoice::Parse(voice->plain);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->header, 0x80);
  EXPECT_EQ(packet->payload, opus);
  // The server never receives a CryptSetup frame, not even after the voice exchange.
  EXPECT_EQ(server_.CountFrames(kCryptSetup), 0u);
}

TEST_F(BridgeOnScripted, LegacyKeyIsAnsweredWithTheEncryptNonceInServerNonce) {
  CryptKeys keys = CryptKeys::Legacy();
  HandshakeOptions options;
  options.crypt = keys;
  Login(options);
  // With the legacy key the client sends a CryptSetup of its own.
  auto reply = server_.WaitForFrame(kCryptSetup);
  ASSERT_TRUE(reply);
  auto fields = reply->Decode();
  ASSERT_TRUE(fields);
  // Fields 1 and 2 are absent, so the reply carries only the nonce in field 3.
  EXPECT_FALSE(fields->Has(1));
  EXPECT_FALSE(fields->Has(2));
  EXPECT_EQ(fields->ByteString(3), keys.client_nonce);  // nothing encrypted yet
  auto ping = server_.WaitForDatagram([](const Datagram& d) { return d.IsPing(); }, 6s);
  ASSERT_TRUE(ping);
  // With the legacy key the overhead is 4 bytes, against 28 with the secure key.
  EXPECT_EQ(ping->raw.size(), 4u + 4u);

  // An empty CryptSetup asks again: the nonce has moved on with the ping.
  ASSERT_TRUE(server_.SendCryptSetup(CryptKeys{}));
  // nth 1 selects the second CryptSetup, the one answering the empty request.
  auto again = server_.WaitForFrame(kCryptSetup, 5s, 1);
  ASSERT_TRUE(again);
  Bytes nonce = again->Decode()->ByteString(3);
  // The nonce is 16 bytes long, the same as the one given in the keys.
  ASSERT_EQ(nonce.size(), 16u);
  EXPECT_NE(nonce, keys.client_nonce);
}

TEST_F(BridgeOnScripted, VoiceTakesTheTunnelUntilAnEchoThenUdpAndTheTargetRidesInTheHeader) {
  // Without echoes voice stays in the tunnel, where the cases below read it.
  server_.SetUdpEcho(false);
  Login();
  struct Case {
    std::int64_t target;
    std::uint8_t header;
  } cases[] = {{0, 0x80}, {30, 0x9E}, {286, 0x9E}, {-1, 0x9F}, {0, 0x80}};
  std::size_t nth = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Target(c.target);
    // The first byte is nth, so each case's frame is distinct.
    Bytes opus{static_cast<std::uint8_t>(nth), 0xAB};
    auto v = TunnelVoice(opus, nth);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->header, c.header);
    // Tunnel frames are numbered from 0, so case n carries sequence n.
    EXPECT_EQ(v->sequence, static_cast<std::int64_t>(nth));
    EXPECT_EQ(v->payload, opus);
    ++nth;
  }
  // A skipped sequence number, and an empty frame that still uses one up.
  ASSERT_TRUE(bridge_->SendJson(Json{{"cmd", "advance_voice_sequence"}}));
  // The skipped number raises the empty frame's sequence by one beyond nth.
  auto empty = TunnelVoice({}, nth);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sequence, static_cast<std::int64_t>(nth) + 1);
  EXPECT_TRUE(empty->payload.empty());

  // With echoes, voice moves to UDP; without them for 8 s, back to the tunnel.
  server_.SetUdpEcho(true);
  // The server has to see a ping and echo it before voice can move to UDP.
  ASSERT_TRUE(PingEchoed());
  auto udp = UdpVoice({0x42});
  ASSERT_TRUE(udp);
  // Over UDP the header again shows target 0, the value set by the last case.
  EXPECT_EQ(ClientVoice::Parse(udp->plain)->header, 0x80);
  server_.SetUdpEcho(false);
  // Passes the current tunnel count as nth, so only a frame sent after the echoes stopped can
  // match.
  auto back = VoiceBackInTheTunnel({0x43}, server_.CountFrames(kUDPTunnel));
  ASSERT_TRUE(back) << "voice did not return to the tunnel";
  EXPECT_EQ(back->payload, Bytes{0x43});
}

TEST_F(BridgeOnScripted, PhotoAndTextMessagesBecomeEvents) {
  Login();
  bridge_->Skip();
  ASSERT_TRUE(server_.SendPhotoShared("p-1", 9, "Bob <b>", "https://photos.example/p?a=1&b=2"));
  auto photo = bridge_->WaitForEvent("photo_shared");
  ASSERT_TRUE(photo) << bridge_->Transcript();
  EXPECT_EQ(photo->text,
            R"({"type":"event","event":"photo_shared","session":9,"photoId":"p-1","senderName":"Bob \u003cb\u003e",)"
            R"("url":"https://photos.example/p?a=1\u0026b=2"})");
  // A text addressed to a channel carries no isPrivate member. One sent to a tree or to a user
  // carries isPrivate true.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> channels, trees, sessions;
    const char* line;
  } cases[] = {
      {"to a channel", {1}, {}, {}, R"({"type":"event","event":"text_message","session":3,"message":"hi\n\u003e"})"},
      {"to a tree", {}, {0}, {}, R"({"type":"event","event":"text_message","session":3,"message":"hi\n\u003e","isPrivate":true})"},
      {"to a user", {}, {}, {7}, R"({"type":"event","event":"text_message","session":3,"message":"hi\n\u003e","isPrivate":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text goes out each time, sent by session 3, and only the addressing changes.
    ASSERT_TRUE(server_.SendTextMessage(3, "hi\n>", c.channels, c.trees, c.sessions));
    auto text = bridge_->WaitForEvent("text_message");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, c.line);
  }
  // A talker of session 0 with sequence 0 carries neither member.
  ASSERT_TRUE(server_.SendTunnelVoice(0, 0, Bytes{1, 2, 3}));
  auto voice = bridge_->WaitForEvent("voice_packet");
  ASSERT_TRUE(voice);
  // With session 0 and sequence 0 the line holds only the data.
  EXPECT_EQ(voice->text, R"({"type":"event","event":"voice_packet","data":"AQID"})");
}

// "send_text" becomes one TextMessage to the own user's channel, the text as
// given; past the ServerConfig's MessageLength it is refused and nothing goes.
TEST_F(BridgeOnScripted, SendTextGoesToTheOwnChannelWithinTheServersLimit) {
  Login();
  bridge_->Skip();
  // Sets the message length to 12, so "0123456789abc", at 13 characters, is one past the limit.
  ASSERT_TRUE(server_.Send(kServerConfig, Fields().Varint(4, 12)));
  ASSERT_TRUE(server_.SendUserState(7, "kivo", 1));  // the own user moves to Lobby
  // so the ServerConfig before it is in place
  ASSERT_TRUE(bridge_->WaitFor([](const OutputLine& l) {
    // The move is awaited to show that the preceding ServerConfig has been read as well.
    return l.IsEvent("users_update") && FindByName(DataJson(l), "kivo").value("ChannelID", -1) == 1;
  }));
  const auto send = [&](const std::string& message) {
    return bridge_->Request(Json{{"cmd", "send_text"}, {"id", next_id_++}, {"message", message}});
  };
  auto too_long = send("0123456789abc");
  ASSERT_TRUE(too_long) << bridge_->Transcript();
  EXPECT_EQ(too_long->json.value("error", ""), "message too long for this server") << too_long->text;
  // An empty text is refused with an error of its own.
  auto empty = send("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->json.value("error", ""), "empty message") << empty->text;
  auto sent = send("a &lt;b&gt;");
  ASSERT_TRUE(sent);
  // next_id_ - 1 is the id that the last send just used.
  EXPECT_EQ(sent->text, R"({"type":"response","id":)" + std::to_string(next_id_ - 1) + R"(,"ok":true})");
  auto frame = server_.WaitForFrame(kTextMessage);
  ASSERT_TRUE(frame);
  // One TextMessage addressed to channel 1 in field 3, with the text unchanged in field 5.
  EXPECT_EQ(frame->payload, Fields().Varint(3, 1).String(5, "a &lt;b&gt;").payload());
  // After the 200 ms wait the count of 1 shows that neither refused send wrote a frame.
  bridge_->Collect(200ms);
  EXPECT_EQ(server_.CountFrames(kTextMessage), 1u);
}

TEST_F(BridgeOnScripted, JoinChannelSendsOneUserStateAndDenialsBecomeEvents) {
  // Before any login, a join is refused by the bridge without a connection.
  auto early = bridge_->Request(Json{{"cmd", "join_channel"}, {"id", 90}, {"channel_id", 1}});
  ASSERT_TRUE(early) << bridge_->Transcript();
  EXPECT_EQ(early->text, R"({"type":"response","id":90,"ok":false,"error":"mumblelib: not connected"})");
  // Session 300 needs two varint bytes, which the expected frame below shows.
  Login({.session = 300});
  const auto lines = bridge_->Lines();
  const auto connected = std::find_if(lines.begin(), lines.end(), [](const OutputLine& l) { return l.State() == 3; });
  ASSERT_NE(connected, lines.end());
  // The Connected line carries the session and the server's welcome text.
  EXPECT_EQ(connected->text, R"({"type":"event","event":"state_change","state":3,"session":300,"message":"welcome"})");

  // Channel 5 was never announced, so the bridge refuses locally and sends nothing.
  auto unknown = bridge_->Request(Json{{"cmd", "join_channel"}, {"id", 91}, {"channel_id", 5}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->text, R"({"type":"response","id":91,"ok":false,"error":"mumblelib: unknown channel"})");
  auto joined = bridge_->Request(Json{{"cmd", "join_channel"}, {"id", 92}, {"channel_id", 1}});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->text, R"({"type":"response","id":92,"ok":true})");
  auto frame = server_.WaitForFrame(kUserState);
  ASSERT_TRUE(frame);
  // session 300 (field 1, varint AC 02), channel 1 (field 5)
  EXPECT_EQ(frame->payload, (Bytes{0x08, 0xAC, 0x02, 0x28, 0x01}));
  // Only one UserState frame in total, so the unknown channel wrote none.
  EXPECT_EQ(server_.CountFrames(kUserState), 1u) << "the unknown channel sent nothing";

  bridge_->Skip();
  const struct {
    Fields denial;
    const char* line;
  } cases[] = {
      {Fields().Varint(1, 4).Varint(2, 1).Varint(3, 300).Varint(5, 1),
       R"({"type":"event","event":"permission_denied","message":"You have no permission to enter that channel."})"},
      {Fields().Varint(5, 9), R"({"type":"event","event":"permission_denied","message":"That channel is full."})"},
      {Fields().String(4, "Lobby is <full>").Varint(5, 9),
       R"({"type":"event","event":"permission_denied","message":"Lobby is \u003cfull\u003e"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server_.Send(kPermissionDenied, c.denial));
    auto event = bridge_->WaitForEvent("permission_denied");
    ASSERT_TRUE(event) << bridge_->Transcript();
    EXPECT_EQ(event->text, c.line);
  }
}

TEST_F(BridgeOnScripted, RejectsEndInStateFourAndTheServersCloseInStateZero) {
  struct Case {
    std::uint32_t type;
    const char* reason;
    const char* message;
  } cases[] = {
      {5, "name in use", "unknown network name in use"},
      {4, "wrong password", "WRONG_SERVER_PASSWORD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each pass runs the login by hand and stops after Authenticate, so the Reject arrives while
    // the client is in state 2.
    ASSERT_TRUE(bridge_->SendJson(ConnectRequest(next_id_++, server_.port(), "kivo")));
    ASSERT_TRUE(server_.WaitForClient());
    ASSERT_TRUE(server_.WaitForFrame(kVersion));
    ASSERT_TRUE(server_.SendVersion());
    ASSERT_TRUE(server_.WaitForFrame(kAuthenticate));
    ASSERT_TRUE(bridge_->WaitForState(2));
    ASSERT_TRUE(server_.SendReject(c.type, c.reason));
    auto error = bridge_->WaitForEvent("error");
    ASSERT_TRUE(error) << bridge_->Transcript();
    EXPECT_EQ(error->json.value("message", ""), c.message);
    ASSERT_TRUE(bridge_->WaitForState(4));
    // The server then hangs up, which produces a second error event for the failed read.
    server_.CloseClient();
    auto read_error = bridge_->WaitForEvent("error");
    ASSERT_TRUE(read_error);
    EXPECT_FALSE(read_error->json.value("message", "").empty());
    auto tail = bridge_->Collect(500ms);
    // The tail must be exactly 4 then 0. The earlier state 4 is not in it because the Collect
    // starts later.
    EXPECT_EQ(States(tail), (std::vector<int>{4, 0})) << bridge_->Transcript();
  }
}

TEST_F(BridgeOnScripted, ForeignAndBrokenDatagramsAreDropped) {
  // Debug logging is needed for the decrypt-failure line checked at the end.
  Debug();
  Login();
  // The client's UDP address is known only after a ping, and datagrams can only be sent to it
  // after that.
  ASSERT_TRUE(PingEchoed());
  ASSERT_TRUE(server_.client_udp_known());
  bridge_->Skip();
  const Bytes opus{9, 9};
  // Sequence 100 is sent from the wrong address. The first event that arrives must be 101, which
  // shows it was dropped.
  ASSERT_TRUE(server_.SendDatagramFromWrongAddress(ScriptedServer::ServerVoicePacket(5, 100, opus)));
  ASSERT_TRUE(server_.SendRawDatagram(Bytes{0xFF, 0x00, 0x13}));                 // garbage
  ASSERT_TRUE(server_.SendRawDatagram(Bytes(1400, 0xAB)));                       // garbage, larger
  // The same datagram twice: the second is a replay.
  auto sealed = server_.Seal(ScriptedServer::ServerVoicePacket(5, 101, opus));
  // Seal encrypts once, so both sends carry the very same bytes.
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(server_.SendRawDatagram(*sealed));
  ASSERT_TRUE(server_.SendRawDatagram(*sealed));
  auto good = bridge_->WaitForEvent("voice_packet");
  ASSERT_TRUE(good) << bridge_->Transcript();
  // Only 101 comes through. The replayed copy must not produce a second event, which the Collect
  // below checks.
  EXPECT_EQ(good->json.value("sequence", 0), 101);
  EXPECT_EQ(good->json.value("session", 0), 5);
  // Malformed voice inside a valid datagram: length past the end.
  ASSERT_TRUE(server_.SendDatagram(Bytes{0x80, 0x05, 0x66, 0x10, 0x01}));
  // A well-formed voice datagram after the malformed one must still be delivered.
  ASSERT_TRUE(server_.SendVoiceDatagram(5, 102, opus));
  auto next = bridge_->WaitForEvent("voice_packet");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->json.value("sequence", 0), 102);
  auto rest = bridge_->Collect(500ms);
  // No more voice after 102, so the replay and the malformed packet produced nothing.
  for (const auto& l : rest) EXPECT_FALSE(l.IsEvent("voice_packet")) << l.text;
  EXPECT_TRUE(bridge_->WaitForStderr("[MUMBLELIB] UDP decrypt failed", 1s)) << bridge_->Transcript();
  auto state = bridge_->Request(Cmd("get_state", next_id_++));
  ASSERT_TRUE(state);
  // The session stays in state 3 after all the dropped datagrams.
  EXPECT_EQ(state->json.value("data", ""), "3");
}

// "last" rides on a received packet exactly when its length varint carries
// the end-of-transmission bit (0x2000), whatever the varint's form and the
// bits beside it, by the tunnel and by UDP alike.
TEST_F(BridgeOnScripted, ReceivedVoiceSaysLastExactlyWhenTheEndBitIsSet) {
  // The cases named for 0x4000 show that other length bits next to the end bit neither hide it nor
  // replace it. With an empty payload, the data member is left out.
  Login();
  bridge_->Skip();
  struct Case {
    const char* name;
    Bytes packet;  // header 0x80, session 5, sequence, length, payload
    const char* line;
  } cases[] = {
      {"plain length",
       {0x80, 0x05, 0x0A, 0x02, 0x01, 0x02},
       R"({"type":"event","event":"voice_packet","data":"AQI=","session":5,"sequence":10})"},
      {"bit set, two bytes",
       {0x80, 0x05, 0x0B, 0xA0, 0x02, 0x01, 0x02},
       R"({"type":"event","event":"voice_packet","data":"AQI=","session":5,"sequence":11,"last":true})"},
      {"bit set, empty payload",
       {0x80, 0x05, 0x0C, 0xA0, 0x00},
       R"({"type":"event","event":"voice_packet","session":5,"sequence":12,"last":true})"},
      {"bit set with 0x4000, three bytes",
       {0x80, 0x05, 0x0D, 0xC0, 0x60, 0x01, 0x07},
       R"({"type":"event","event":"voice_packet","data":"Bw==","session":5,"sequence":13,"last":true})"},
      {"0x4000 alone is no end",
       {0x80, 0x05, 0x0E, 0xC0, 0x40, 0x01, 0x07},
       R"({"type":"event","event":"voice_packet","data":"Bw==","session":5,"sequence":14})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_.Send(kUDPTunnel, c.packet));
    auto voice = bridge_->WaitForEvent("voice_packet");
    ASSERT_TRUE(voice) << bridge_->Transcript();
    EXPECT_EQ(voice->text, c.line);
  }
  // The same by UDP, once the client's address is known.
  ASSERT_TRUE(server_.WaitForDatagram([](const Datagram& d) { return d.IsPing(); }, 6s));
  ASSERT_TRUE(server_.SendDatagram(cases[1].packet));
  auto udp = bridge_->WaitForEvent("voice_packet");
  ASSERT_TRUE(udp) << bridge_->Transcript();
  EXPECT_EQ(udp->text, cases[1].line);
}

TEST_F(BridgeOnScripted, UndecodableRecordsAreDroppedAndTheSessionGoesOn) {
  Login();
  bridge_->Skip();
  const Bytes cut_string{0x08, 0x05, 0x1A, 0x09, 0x41};  // length runs past the end
  const Bytes group_tag{0x08, 0x05, 0x1B};               // wire type 3
  // Every record type listed gets both broken payloads in turn.
  for (std::uint16_t type : {kUserState, kChannelState, kTextMessage, kPhotoShared, kUserRemove, kCryptSetup,
                             kServerSync, kReject, kVersion}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(server_.Send(type, cut_string));
    ASSERT_TRUE(server_.Send(type, group_tag));
  }
  ASSERT_TRUE(server_.Send(kUDPTunnel, Bytes{0x80, 0xFF}));  // truncated voice
  // get_state still reports 3, so the session survived every broken record.
  auto state = bridge_->Request(Cmd("get_state", next_id_++));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->json.value("data", ""), "3");
  // None of the broken records produced an error, a voice event or a text event.
  for (const auto& l : bridge_->Lines()) {
    EXPECT_FALSE(l.IsEvent("error") || l.IsEvent("voice_packet") || l.IsEvent("text_message")) << l.text;
  }
}

TEST_F(BridgeOnScripted, BrokenFramingEndsTheSession) {
  struct Case {
    const char* name;
    Bytes stream;      // written raw on the TLS stream
    bool then_close;   // the server hangs up after it
    const char* error; // the error event's text; empty: any
  } cases[] = {
      // 8 MiB + 1 announced: refused before any payload byte is read.
      {"oversized", {0x00, 0x09, 0x00, 0x80, 0x00, 0x01}, false, "protocol: payload exceeds maximum size"},
      {"cut in the payload", {0x00, 0x09, 0x00, 0x00, 0x00, 0x0A, 0x08, 0x01}, true, ""},
      {"cut in the header", {0x00, 0x09, 0x00}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass logs in again, since the previous pass ended in state 0. next_id_ keeps counting
    // across passes.
    Login();
    bridge_->Skip();
    ASSERT_TRUE(server_.SendRawStream(c.stream));
    // The cases that are cut short need the close so that the read ends at all.
    if (c.then_close) server_.CloseClient();
    auto error = bridge_->WaitForEvent("error");
    ASSERT_TRUE(error) << bridge_->Transcript();
    // An empty expected text means any message is accepted, as long as it is not empty.
    if (*c.error != '\0') {
      EXPECT_EQ(error->json.value("message", ""), c.error);
    }
    EXPECT_FALSE(error->json.value("message", "").empty());
    // The session has to end with exactly 4 then 0.
    EXPECT_EQ(States(bridge_->Collect(500ms)), (std::vector<int>{4, 0}));
  }
}

TEST_F(BridgeOnScripted, LinesAroundConnectComeInTheirOrder) {
  server_.SetUdpEcho(false);  // keep voice in the tunnel
  // A refused dial: state 1, error, why it ended, state 4, then the reply
  // with that error.
  int closed_port = FreeLoopbackPort();
  // Nothing listens on this free port, so the dial is refused.
  auto failed = bridge_->Request(ConnectRequest(next_id_++, closed_port, "kivo"));
  ASSERT_TRUE(failed);
  auto lines = bridge_->Lines();
  // Five lines: state 1, error, connection_ended, state 4 and the reply.
  ASSERT_EQ(lines.size(), 5u) << bridge_->Transcript();
  EXPECT_EQ(lines[0].text, R"({"type":"event","event":"state_change","state":1})");
  EXPECT_TRUE(lines[1].IsEvent("error"));
  EXPECT_TRUE(lines[2].IsEvent("connection_ended"));
  EXPECT_EQ(lines[2].json.value("reason", ""), "network");
  // The two defaults differ, so two missing members cannot compare equal.
  EXPECT_EQ(lines[2].json.value("message", "x"), lines[1].json.value("message", "y"));
  lines.erase(lines.begin() + 2);
  EXPECT_EQ(lines[2].text, R"({"type":"event","event":"state_change","state":4})");
  EXPECT_FALSE(failed->json.value("ok", true));
  // The reply repeats the error event's text.
  EXPECT_EQ(failed->json.value("error", "x"), lines[1].json.value("message", "y"));

  // A good one: state 1 before its reply.
  Login();
  auto after = bridge_->Lines();
  std::size_t state1 = 0, reply = 0;
  // Starts at index 4, where the failed dial's reply sits, so the state 1 found belongs to the
  // good connect with id 2.
  for (std::size_t i = 4; i < after.size(); ++i) {
    if (after[i].State() == 1) state1 = i;
    if (after[i].IsResponse(2)) reply = i;
  }
  EXPECT_LT(state1, reply) << bridge_->Transcript();
  // A result of 0 would mean no state-1 line was found at all.
  EXPECT_NE(state1, 0u);

  // A second connect while connected: ok, no new connection, no event, and
  // the talk target is back at 0.
  Target(30);
  // Counts the state lines so far. The second connect must not add any.
  const std::size_t states_before = States(bridge_->Lines()).size();
  auto again = bridge_->Request(ConnectRequest(next_id_++, server_.port(), "kivo"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->json.value("ok", false));
  // No new TLS client within 300 ms shows that the bridge dialed nothing.
  EXPECT_FALSE(server_.ClientWaiting(300ms));
  EXPECT_EQ(States(bridge_->Lines()).size(), states_before);
  // This is the first tunnel frame of the session, and header 0x80 shows that the target of 30 was
  // reset to 0.
  auto v = TunnelVoice({1}, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->header, 0x80);
}

// The pin is decided on the TLS connection before a byte of the session is
// written: a wrong one never lets Version, Authenticate or the password out.
TEST(BridgeTrustingAFingerprint, AWrongPinSendsNothingAndTheRightOneLogsIn) {
  // The bridge trusts only ca, while the server's certificate comes from stranger, so only a pin
  // can let the server in.
  CertAuthority ca;
  CertAuthority stranger("Stranger CA");
  const CertFiles cert = stranger.IssueLocalhost("stranger");
  const std::string pin = Sha256Fingerprint(cert.cert);
  ScriptedServer server(cert);
  auto bridge = StartBridge(ca.ca_file());

  Json wrong = ConnectRequest(1, server.port(), "kivo", "secret");
  wrong["trust_sha256"] = std::string(64, '0');
  ASSERT_TRUE(bridge->SendJson(wrong));
  // The server does take the TLS client, because the check happens in the bridge after the
  // handshake.
  ASSERT_TRUE(server.WaitForClient()) << server.last_tls_error();
  auto reply = bridge->WaitForResponse(1);
  ASSERT_TRUE(reply) << bridge->Transcript();
  EXPECT_EQ(reply->json.value("error", ""), "tls: certificate verify failed: unable to get local issuer certificate");
  // the line just before the reply (lines may follow the reply by now)
  auto lines = bridge->Lines();
  const auto at = std::find_if(lines.begin(), lines.end(), [](const OutputLine& l) { return l.IsResponse(1); });
  // at must not be the first line, because the line before it is read next.
  ASSERT_TRUE(at != lines.end() && at != lines.begin()) << bridge->Transcript();
  const OutputLine& refused = *(at - 1);
  ASSERT_TRUE(refused.IsEvent("untrusted_certificate")) << bridge->Transcript();
  EXPECT_EQ(refused.json.value("sha256", ""), pin);
  EXPECT_EQ(refused.json.value("pinned", false), true);
  EXPECT_EQ(DataJson(refused).value("issuer", ""), "CN=Stranger CA");
  ASSERT_TRUE(server.WaitClientGone());
  // The server received no frame at all.
  EXPECT_TRUE(server.Frames().empty());

  // Malformed pins connect nowhere.
  for (const std::string& bad : {std::string(""), pin.substr(0, 63), std::string(64, 'G')}) {
    // The bad pins are empty, 63 characters long, or contain non-hex characters. Each is refused
    // without a dial.
    Json request = ConnectRequest(2, server.port(), "kivo");
    request["trust_sha256"] = bad;
    auto refusal = bridge->Request(request);
    ASSERT_TRUE(refusal) << bridge->Transcript();
    EXPECT_NE(refusal->json.value("error", "").find("trust_sha256 must be"), std::string::npos) << refusal->text;
  }
  // None of the malformed pins produced a connection.
  EXPECT_FALSE(server.ClientWaiting(200ms));

  Json right = ConnectRequest(3, server.port(), "kivo", "secret");
  right["trust_sha256"] = pin;
  // Lines written before the good connect are excluded from the check below.
  const std::size_t before = bridge->Lines().size();
  ASSERT_TRUE(bridge->SendJson(right));
  ASSERT_TRUE(server.WaitForClient()) << server.last_tls_error();
  ASSERT_TRUE(server.Handshake());
  ASSERT_TRUE(bridge->WaitForState(3)) << bridge->Transcript();
  // Authenticate reaches the server only once the right pin has been accepted.
  auto auth = server.WaitForFrame(kAuthenticate);
  ASSERT_TRUE(auth);
  const auto after = bridge->Lines();
  for (std::size_t i = before; i < after.size(); ++i)
    EXPECT_FALSE(after[i].IsEvent("untrusted_certificate")) << after[i].text;
  ExpectOrderlyEnd(*bridge);
}

// A chain the system trusts for the host passes as it always did, with or
// without a pin, and no certificate event is written.
TEST(BridgeTrustingAFingerprint, ATrustedChainConnectsWithOrWithoutAPin) {
  // ca both issues the server's certificate and is given to the bridge, so the chain is trusted
  // without any pin.
  CertAuthority ca;
  ScriptedServer server(ca.IssueLocalhost());
  auto bridge = StartBridge(ca.ca_file());
  // The second pass sends a pin that does not match. Chain trust alone still lets the connection
  // through.
  for (const std::string& pin : {std::string(), std::string(64, 'a')}) {
    SCOPED_TRACE(pin.empty() ? "no pin" : "another pin");
    Json request = ConnectRequest(1, server.port(), "kivo");
    if (!pin.empty()) request["trust_sha256"] = pin;
    ASSERT_TRUE(bridge->SendJson(request));
    ASSERT_TRUE(server.WaitForClient()) << server.last_tls_error();
    ASSERT_TRUE(server.Handshake());
    ASSERT_TRUE(bridge->WaitForState(3)) << bridge->Transcript();
    // Disconnects and waits for the server to see the client go, so the next pass starts fresh.
    // The ids repeat in each pass.
    ASSERT_TRUE(bridge->Request(Cmd("disconnect", 2)));
    ASSERT_TRUE(server.WaitClientGone());
  }
  // Across both passes no untrusted_certificate event was written.
  for (const OutputLine& l : bridge->Lines()) EXPECT_FALSE(l.IsEvent("untrusted_certificate")) << l.text;
  ExpectOrderlyEnd(*bridge);
}

}  // namespace
}  // namespace kivo::integration
