// kivo-bridge against the real murmurd, driven only through its stdin and
// stdout lines.
#include <set>

#include "client/desktopbridge/integration/suite.h"

namespace kivo::integration {
namespace {

// Fixture for every murmurd test below. One certificate authority serves the whole suite, so each
// test's MurmurServer and each bridge started with ca_file() share the same trusted root.
class BridgeOnMurmur : public ::testing::Test {
 protected:
  // Runs once before the first test. Every test dereferences ca_, so each of them depends on this
  // having run.
  static void SetUpTestSuite() { ca_ = new CertAuthority(); }
  // Deleting and then nulling leaves no dangling pointer once the suite is over.
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  // Connects `bridge` as `name` and waits for state 3.
  static void ConnectOrFail(BridgeProcess& bridge, int port, const std::string& name, std::int64_t id,
                            const std::string& password = "") {
    // Request sends the line and returns the reply that carries the same id. An ok reply only
    // means the dial was accepted, so reaching state 3 is checked separately. An ASSERT here
    // returns from this helper only, not from the calling test.
    auto reply = bridge.Request(ConnectRequest(id, port, name, password));
    ASSERT_TRUE(reply) << bridge.Transcript();
    ASSERT_TRUE(reply->json.value("ok", false)) << reply->text;
    ASSERT_TRUE(bridge.WaitForState(3)) << bridge.Transcript();
  }

  // Because the member is inline static, it is defined here and needs no definition outside the
  // class.
  static inline CertAuthority* ca_ = nullptr;
};

// The session on the Connected line is the client's own, a join moves it
// where every client sees it, and murmurd's refusal becomes an event.
TEST_F(BridgeOnMurmur, JoinChannelMovesTheUserAndARefusalIsAnEvent) {
  // Channel 2 has enter_denied set, so a later join to it is refused by murmurd itself, not by the
  // bridge.
  MurmurServer server(*ca_,
                      {.cert = {},
                       .server_password = "",
                       .channels = {{.id = 1, .name = "Lobby"}, {.id = 2, .name = "Closed", .enter_denied = true}}});
  server.Start();
  auto alice = StartBridge(ca_->ca_file());
  auto bob = StartBridge(ca_->ca_file());
  // bob connects first so he is already connected when alice arrives, and her later moves reach
  // him as users_update events.
  ConnectOrFail(*bob, server.port(), "bob", 1);
  ConnectOrFail(*alice, server.port(), "alice", 1);
  const auto lines = alice->Lines();
  // The first line with state 3 is the Connected event. Its session member is compared below with
  // the Session that get_users reports for alice.
  const auto connected = std::find_if(lines.begin(), lines.end(), [](const OutputLine& l) { return l.State() == 3; });
  ASSERT_NE(connected, lines.end());
  const std::int64_t own = connected->json.value("session", std::int64_t{0});
  auto users = alice->Request(Cmd("get_users", 2));
  ASSERT_TRUE(users);
  Json me = FindByName(DataJson(*users), "alice");
  EXPECT_EQ(me.value("Session", std::int64_t{-1}), own) << connected->text;
  // A new connection lands in channel 0, the root, before any join.
  EXPECT_EQ(me.value("ChannelID", -1), 0);

  // Returns a predicate for a channel number. For example, in_channel(1) matches a users_update
  // whose alice entry has ChannelID 1. The default of -1 means an entry without ChannelID never
  // matches a real channel.
  const auto in_channel = [](int channel) {
    return [channel](const OutputLine& l) {
      return l.IsEvent("users_update") && FindByName(DataJson(l), "alice").value("ChannelID", -1) == channel;
    };
  };
  // bob's earlier lines are set aside before the join, so the wait on bob below has to be
  // satisfied by the move the join causes.
  bob->Skip();
  auto joined = alice->Request(Json{{"cmd", "join_channel"}, {"id", 3}, {"channel_id", 1}});
  ASSERT_TRUE(joined) << alice->Transcript();
  // The exact text shows that a successful join reply carries no data member.
  EXPECT_EQ(joined->text, R"({"type":"response","id":3,"ok":true})");
  EXPECT_TRUE(alice->WaitFor(in_channel(1))) << alice->Transcript();
  EXPECT_TRUE(bob->WaitFor(in_channel(1))) << bob->Transcript();

  alice->Skip();
  // The bridge queues the move and answers at once, so the reply is ok even though the server
  // later refuses.
  auto refused = alice->Request(Json{{"cmd", "join_channel"}, {"id", 4}, {"channel_id", 2}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, R"({"type":"response","id":4,"ok":true})") << "queued; the server says no later";
  // The denial arrives asynchronously from murmurd, so the test waits for it as an event instead
  // of reading it from the reply.
  auto denied = alice->WaitForEvent("permission_denied");
  ASSERT_TRUE(denied) << alice->Transcript() << server.Log();
  EXPECT_EQ(
      denied->text,
      R"({"type":"event","event":"permission_denied","message":"You have no permission to enter that channel."})");
  auto after = alice->Request(Cmd("get_users", 5));
  ASSERT_TRUE(after);
  // After the refusal alice is still in channel 1, where the first join put her. The refused join
  // moved nothing.
  EXPECT_EQ(FindByName(DataJson(*after), "alice").value("ChannelID", -1), 1);

  // Both bridges have to shut down cleanly once the test is done, not only the one that issued the
  // commands.
  ExpectOrderlyEnd(*alice);
  ExpectOrderlyEnd(*bob);
}

// murmurd reuses session numbers after a restart and leaves out the
// ChannelID of a user in the root: nothing of an earlier connection may
// show up as a ghost or decide where a text goes.
TEST_F(BridgeOnMurmur, AReconnectShowsNoGhostAndATextGoesWhereTheServerHasTheUser) {
  // Only one extra channel, Games with id 1, so every join below targets that id.
  MurmurOptions options;
  options.channels = {{.id = 1, .name = "Games"}};
  MurmurServer server(*ca_, options);
  server.Start();
  auto alice = StartBridge(ca_->ca_file());
  auto bob = StartBridge(ca_->ca_file());
  // One counter supplies every id alice uses, so each of her replies can be matched to its
  // request. bob's bridge is a separate process and uses its own fixed ids.
  std::int64_t id = 1;
  const auto alice_in = [](int channel) {
    return [channel](const OutputLine& l) {
      return l.IsEvent("users_update") && FindByName(DataJson(l), "alice").value("ChannelID", -1) == channel;
    };
  };
  // Captures id and alice by reference, so each call consumes the next id. Its ASSERTs return only
  // from the lambda, not from the test.
  const auto join_games = [&] {
    auto joined = alice->Request(Json{{"cmd", "join_channel"}, {"id", id++}, {"channel_id", 1}});
    ASSERT_TRUE(joined && joined->json.value("ok", false)) << alice->Transcript();
    ASSERT_TRUE(alice->WaitFor(alice_in(1))) << alice->Transcript();
  };
  ConnectOrFail(*alice, server.port(), "alice", id++);
  // bob stays connected across alice's disconnect and reconnect, so he is the receiver of the text
  // sent later in this test.
  ConnectOrFail(*bob, server.port(), "bob", 1);
  join_games();

  // Disconnect and connect again: one alice, a new session in the root.
  ASSERT_TRUE(alice->Request(Cmd("disconnect", id++)));
  ConnectOrFail(*alice, server.port(), "alice", id++);
  auto users = alice->Request(Cmd("get_users", id++));
  ASSERT_TRUE(users);
  const Json list = DataJson(*users);
  // Exactly one alice out of two users in total means the old connection's entry was removed, not
  // kept next to the new one.
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const Json& u) { return u.value("Name", "") == "alice"; }), 1)
      << users->text;
  EXPECT_EQ(list.size(), 2u) << users->text;
  EXPECT_EQ(FindByName(list, "alice").value("ChannelID", -1), 0);
  // After this join the bridge last saw alice in Games. That is the stale view the restart below
  // must not let through.
  join_games();

  // murmurd restarts; alice comes back first, with the session she had in
  // "Games" before, and murmurd has her in the root.
  server.Kill();
  // Kill ends murmurd abruptly. Both bridges must fall back to state 0, and 15 s is allowed for
  // them to notice the dead link, before the server starts again.
  ASSERT_TRUE(alice->WaitForState(0, 15s)) << alice->Transcript();
  ASSERT_TRUE(bob->WaitForState(0, 15s)) << bob->Transcript();
  server.Start();
  ConnectOrFail(*alice, server.port(), "alice", id++);
  // bob's id is 2 because his first connect in this process used 1.
  ConnectOrFail(*bob, server.port(), "bob", 2);
  users = alice->Request(Cmd("get_users", id++));
  ASSERT_TRUE(users);
  // The default of -1 makes an omitted ChannelID fail the check. The bridge has to report 0 for
  // the root even though murmurd leaves the field out.
  EXPECT_EQ(FindByName(DataJson(*users), "alice").value("ChannelID", -1), 0) << users->text;
  bob->Skip();
  // The text goes to the channel the bridge holds for alice. bob, who is in the root, receives it
  // only if that channel is the one the server reports, not the stale Games.
  auto sent = alice->Request(Json{{"cmd", "send_text"}, {"id", id++}, {"message", "back"}});
  ASSERT_TRUE(sent && sent->json.value("ok", false)) << alice->Transcript();
  auto text = bob->WaitForEvent("text_message");
  ASSERT_TRUE(text) << "the text went elsewhere than the root: " << bob->Transcript();
  EXPECT_EQ(text->json.value("message", ""), "back");
  ExpectOrderlyEnd(*alice);
  ExpectOrderlyEnd(*bob);
}

// Deafening mutes too; undeafening gives back the mute chosen before, as
// another client sees it. Each user makes at most three changes: murmurd
// drops a user's messages beyond a short burst.
TEST_F(BridgeOnMurmur, UndeafenGivesBackTheMuteChosenBefore) {
  // The default options are enough here, because every check looks at flags and none at channels.
  MurmurServer server(*ca_);
  server.Start();
  auto bob = StartBridge(ca_->ca_file());
  ConnectOrFail(*bob, server.port(), "bob", 1);
  // One command for a client to send: the value it carries, and the SelfMute and SelfDeaf pair
  // that bob should then report for that user.
  struct Step {
    const char* cmd;
    bool value;
    bool self_mute, self_deaf;  // as bob then sees the user
  };
  // In carol's last step, undeafening brings back the mute she set in her first step, so she ends
  // muted and not deafened. alice was never muted, so she returns to false, false.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } users[] = {
      {"alice", {{"self_deaf", true, true, true}, {"self_deaf", false, false, false}}},
      {"carol", {{"self_mute", true, true, false}, {"self_deaf", true, true, true}, {"self_deaf", false, true, false}}},
  };
  for (const auto& user : users) {
    // Each user gets a fresh bridge that connects and ends within its own pass. alice is therefore
    // gone before carol connects, and bob is the only client that stays.
    auto client = StartBridge(ca_->ca_file());
    ConnectOrFail(*client, server.port(), user.name, 1);
    // Starts at 2 because ConnectOrFail used id 1 in this bridge.
    std::int64_t id = 2;
    for (const auto& step : user.steps) {
      SCOPED_TRACE(::testing::Message() << user.name << " " << step.cmd << " " << step.value);
      const bool mute = std::string_view(step.cmd) == "self_mute";
      // The member name follows the command: self_mute takes "mute" and self_deaf takes "deaf".
      auto reply = client->Request(Json{{"cmd", step.cmd}, {"id", id++}, {mute ? "mute" : "deaf", step.value}});
      ASSERT_TRUE(reply && reply->json.value("ok", false)) << client->Transcript();
      // The first change bob sees of the flag this step sets.
      const char* flag = mute ? "SelfMute" : "SelfDeaf";
      // Waits for the first update in which the flag set by this step has the new value. The
      // default !step.value makes an entry without that flag count as not changed yet.
      auto seen = bob->WaitFor([&](const OutputLine& l) {
        if (!l.IsEvent("users_update")) return false;
        const Json entry = FindByName(DataJson(l), user.name);
        // is_object skips updates that do not list this user.
        return entry.is_object() && entry.value(flag, !step.value) == step.value;
      });
      ASSERT_TRUE(seen) << bob->Transcript();
      const Json entry = FindByName(DataJson(*seen), user.name);
      // Both flags are read from the same update. For example, a deafen step must already show
      // SelfMute true in the line where SelfDeaf turns true.
      EXPECT_EQ(entry.value("SelfMute", !step.self_mute), step.self_mute) << seen->text;
      EXPECT_EQ(entry.value("SelfDeaf", !step.self_deaf), step.self_deaf) << seen->text;
    }
    ExpectOrderlyEnd(*client);
  }
  ExpectOrderlyEnd(*bob);
}

// Walks one session on murmurd: states, channel and user tables, self-mute, then disconnect.
TEST_F(BridgeOnMurmur, SessionTablesMuteAndDisconnect) {
  MurmurServer server(*ca_);
  server.Start();
  auto bridge = StartBridge(ca_->ca_file());

  // Request is used directly instead of ConnectOrFail so that the reply text can be compared
  // exactly.
  auto reply = bridge->Request(ConnectRequest(1, server.port(), "alice"));
  ASSERT_TRUE(reply) << bridge->Transcript();
  EXPECT_EQ(reply->text, R"({"type":"response","id":1,"ok":true})");
  ASSERT_TRUE(bridge->WaitForState(3)) << bridge->Transcript();
  // State 1 comes before the reply; 2 and 3 follow, each exactly once.
  auto lines = bridge->Lines();
  // Nothing was sent before the connect, so the first line this bridge wrote is the state-1 event.
  ASSERT_TRUE(lines[0].State() == 1) << lines[0].text;
  // Collecting for another 500 ms gives a repeated state line time to show up before the exact
  // list is compared.
  bridge->Collect(500ms);
  EXPECT_EQ(States(bridge->Lines()), (std::vector<int>{1, 2, 3}));

  auto channels = bridge->Request(Cmd("get_channels", 2));
  ASSERT_TRUE(channels);
  Json list = DataJson(*channels);
  ASSERT_TRUE(list.is_array()) << channels->text;
  // Locates the root by ID 0 and leaves the other channels unchecked.
  auto root = std::find_if(list.begin(), list.end(), [](const Json& c) { return c.value("ID", -1) == 0; });
  ASSERT_NE(root, list.end()) << channels->text;
  EXPECT_EQ(root->value("Name", ""), "Root");

  auto users = bridge->Request(Cmd("get_users", 3));
  ASSERT_TRUE(users);
  Json me = FindByName(DataJson(*users), "alice");
  ASSERT_FALSE(me.is_null()) << users->text;
  // The default of true makes a missing SelfMute fail, so the field has to be present and false.
  EXPECT_FALSE(me.value("SelfMute", true));

  // The server's echo of the new state may arrive before or after the reply.
  ASSERT_TRUE(bridge->SendJson(Json{{"cmd", "self_mute"}, {"id", 4}, {"mute", true}}));
  // Matches a users_update in which alice shows SelfMute true. The default of false keeps an
  // absent flag from matching.
  const auto is_muted = [](const OutputLine& l) {
    return l.IsEvent("users_update") && FindByName(DataJson(l), "alice").value("SelfMute", false);
  };
  // mute takes the reply and muted takes the update. The loop ends once both are seen, or stops
  // early when a wait returns nothing.
  std::optional<OutputLine> mute, muted;
  while (!mute || !muted) {
    // A single predicate accepts either line, so the two may arrive in any order.
    auto line = bridge->WaitFor([&](const OutputLine& l) { return l.IsResponse(4) || is_muted(l); });
    if (!line) break;
    (line->IsResponse(4) ? mute : muted) = line;
  }
  ASSERT_TRUE(mute) << bridge->Transcript();
  EXPECT_EQ(mute->text, R"({"type":"response","id":4,"ok":true})");
  EXPECT_TRUE(muted) << bridge->Transcript();

  // SendJson is used instead of Request because the state-0 event is awaited first and the reply
  // only afterwards.
  ASSERT_TRUE(bridge->SendJson(Cmd("disconnect", 5)));
  auto zero = bridge->WaitForState(0);
  ASSERT_TRUE(zero) << bridge->Transcript();
  // The exact text shows that state 0 is written with the state member left out, and
  // WaitForState(0) still matches such a line.
  EXPECT_EQ(zero->text, R"({"type":"event","event":"state_change"})");
  // The reply comes after the state-0 event (the wait starts past it).
  EXPECT_TRUE(bridge->WaitForResponse(5)) << bridge->Transcript();
  auto state = bridge->Request(Cmd("get_state", 6));
  ASSERT_TRUE(state);
  // get_state reports the state as a string in data, not as a number.
  EXPECT_EQ(state->text, R"({"type":"response","id":6,"ok":true,"data":"0"})");
  ExpectOrderlyEnd(*bridge);
}

// The limit of the ini comes before Connected, as the one event that states
// it; murmurd's default states 72000.
TEST_F(BridgeOnMurmur, TheServersVoiceLimitComesBeforeConnected) {
  // Each pass builds its own server and bridge, so the second pass cannot see a max_bandwidth line
  // left over from the first.
  for (auto [ini, stated] : {std::pair{48000, 48000}, std::pair{0, 72000}}) {
    MurmurOptions options;
    options.bandwidth = ini;
    MurmurServer server(*ca_, options);
    server.Start();
    auto bridge = StartBridge(ca_->ca_file());
    ConnectOrFail(*bridge, server.port(), "dave", 1);
    const auto lines = bridge->Lines();
    // Searches every line read up to Connected. ConnectOrFail returned after state 3, so a limit
    // that arrived later would not be in this list.
    auto limit =
        std::find_if(lines.begin(), lines.end(), [](const OutputLine& l) { return l.IsEvent("max_bandwidth"); });
    ASSERT_NE(limit, lines.end()) << bridge->Transcript();
    EXPECT_EQ(limit->text, R"({"type":"event","event":"max_bandwidth","maxBandwidth":)" + std::to_string(stated) + "}");
    // Closing stdin ends the bridge, which must exit with code 0 within 15 s.
    bridge->CloseStdin();
    EXPECT_EQ(bridge->WaitExit(15s), 0) << bridge->Transcript();
  }
}

// The bridge must turn the end of its input into a disconnect of its own, emit the state-0 event,
// exit 0, and leave no sanitizer report.
TEST_F(BridgeOnMurmur, ClosingStdinWhileConnectedDisconnectsAndExitsZero) {
  MurmurServer server(*ca_);
  server.Start();
  auto bridge = StartBridge(ca_->ca_file());
  ConnectOrFail(*bridge, server.port(), "carol", 1);
  bridge->CloseStdin();
  auto zero = bridge->WaitForState(0);
  ASSERT_TRUE(zero) << bridge->Transcript();
  EXPECT_EQ(zero->text, R"({"type":"event","event":"state_change"})");
  EXPECT_EQ(bridge->WaitExit(15s), 0) << bridge->Transcript();
  ExpectNoSanitizerReport(*bridge);
}

TEST_F(BridgeOnMurmur, VoiceReachesTheOtherClientByTunnelThenByUdp) {
  MurmurServer server(*ca_);
  server.Start();
  auto listener = StartBridge(ca_->ca_file());
  auto talker = StartBridge(ca_->ca_file());
  // Voice debug is turned on in both bridges before connecting, so their stderr carries the packet
  // log lines searched later in this test.
  ASSERT_TRUE(listener->Request(Json{{"cmd", "set_voice_debug"}, {"id", 1}, {"enabled", true}}));
  ASSERT_TRUE(talker->Request(Json{{"cmd", "set_voice_debug"}, {"id", 1}, {"enabled", true}}));
  // Both connects use id 2 because id 1 went to set_voice_debug in each bridge.
  ConnectOrFail(*listener, server.port(), "bob", 2);
  ConnectOrFail(*talker, server.port(), "alice", 2);
  auto users = talker->Request(Cmd("get_users", 3));
  ASSERT_TRUE(users);
  Json alice = FindByName(DataJson(*users), "alice");
  ASSERT_FALSE(alice.is_null()) << users->text;
  // alice's own session. Every voice event bob receives has to name it.
  const std::int64_t alice_session = alice.value("Session", 0);
  listener->Skip();

  // 10 ms frames for 8 s: long enough for the first pings (3 s after each
  // ServerSync) to be echoed and voice to move to UDP.
  constexpr int kFrames = 800;
  // Sleeping until an absolute time keeps the 10 ms pace even when a send is slow, so the 800
  // frames span about 8 s.
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    // The two middle bytes carry i's high and low byte, so every frame's payload is distinct and
    // shows its index.
    Bytes opus{0xF8, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x55};
    ASSERT_TRUE(talker->SendJson(SendVoice(opus)));
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  std::vector<OutputLine> voice;
  // Gathers up to kFrames events and stops early if 5 s pass with none.
  for (int i = 0; i < kFrames; ++i) {
    auto v = listener->WaitForEvent("voice_packet", 5s);
    if (!v) break;
    voice.push_back(*v);
  }
  ASSERT_EQ(voice.size(), static_cast<std::size_t>(kFrames)) << "frames lost on loopback";
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(voice[i].json.value("session", 0), alice_session);
    // Sequence numbers start at 0 for the first frame of the connection, so frame i must carry
    // sequence i.
    EXPECT_EQ(voice[i].json.value("sequence", 0), i);
    Bytes opus{0xF8, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x55};
    EXPECT_EQ(Unbase64(voice[i].json.value("data", "")), opus);
    // Stops at the first frame that fails, so a single break does not produce hundreds of repeated
    // failures.
    if (HasFailure()) break;
  }

  // The talker's pings came back, and the listener got voice first as
  // tunnelled frames (type 1), later as UDP datagrams longer than a ping.
  auto echoed = talker->WaitForStderr("[MUMBLELIB] UDP packet", 1s);
  EXPECT_TRUE(echoed) << talker->Transcript();
  // Both hold indexes into the listener's stderr lines. Comparing them tells which kind of line
  // appeared first.
  std::optional<std::size_t> first_tunnel, first_udp_voice;
  auto err = listener->StderrLines();
  for (std::size_t i = 0; i < err.size(); ++i) {
    if (!first_tunnel && err[i].find("[MUMBLELIB] received message type=1 ") != std::string::npos) first_tunnel = i;
    auto len = err[i].find(" len=");
    // Only UDP lines with len greater than 4 count as voice. For example, a line ending in len=4
    // is taken for a ping and skipped.
    if (!first_udp_voice && err[i].find("[MUMBLELIB] UDP packet") != std::string::npos && len != std::string::npos &&
        std::stoi(err[i].substr(len + 5)) > 4) {
      first_udp_voice = i;
    }
  }
  ASSERT_TRUE(first_tunnel) << listener->Transcript();
  ASSERT_TRUE(first_udp_voice) << listener->Transcript();
  // Tunnelled voice has to appear in the log before UDP voice.
  EXPECT_LT(*first_tunnel, *first_udp_voice);

  // A burst's end, sent with "last", reaches the listener marked as such:
  // murmurd relays the bit, and only on that packet.
  for (int i = 0; i < 3; ++i) {
    // The high byte 0x7F differs from the loop's high bytes, which run only from 0 to 3 because
    // 799 >> 8 is 3, so these three frames cannot be mistaken for earlier ones.
    Json line = SendVoice(Bytes{0xF8, 0x7F, static_cast<std::uint8_t>(i), 0x55});
    if (i == 2) line["last"] = true;
    ASSERT_TRUE(talker->SendJson(line));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto v = listener->WaitForEvent("voice_packet", 5s);
    ASSERT_TRUE(v) << listener->Transcript();
    // The sequence continues past the 800 earlier frames, so these three carry 800, 801 and 802.
    EXPECT_EQ(v->json.value("sequence", 0), kFrames + i);
    EXPECT_EQ(v->json.contains("last"), i == 2) << v->text;
  }
  ExpectOrderlyEnd(*talker);
  ExpectOrderlyEnd(*listener);
}

// A text sent with "send_text" reaches the other client of the channel
// exactly as sent; one past the ini's textmessagelength is refused.
TEST_F(BridgeOnMurmur, SendTextReachesTheOtherClientExactly) {
  MurmurOptions options;
  // With a 64-character limit, the 65-character text sent later is exactly one past it.
  options.text_message_length = 64;
  MurmurServer server(*ca_, options);
  server.Start();
  auto reader = StartBridge(ca_->ca_file());
  auto writer = StartBridge(ca_->ca_file());
  ConnectOrFail(*reader, server.port(), "bob", 1);
  ConnectOrFail(*writer, server.port(), "alice", 1);
  auto users = writer->Request(Cmd("get_users", 2));
  ASSERT_TRUE(users);
  const std::int64_t alice_session = FindByName(DataJson(*users), "alice").value("Session", 0);
  reader->Skip();

  // HTML entities, a <br> tag and non-ASCII bytes must reach the reader byte for byte, with
  // nothing unescaped or re-escaped on the way.
  const std::string escaped = "1 &lt; 2 &amp;&amp; &quot;q&quot; &#39;s&#39;<br>\xC3\xA9";
  auto sent = writer->Request(Json{{"cmd", "send_text"}, {"id", 3}, {"message", escaped}});
  ASSERT_TRUE(sent) << writer->Transcript();
  EXPECT_EQ(sent->text, R"({"type":"response","id":3,"ok":true})");
  auto text = reader->WaitForEvent("text_message");
  ASSERT_TRUE(text) << reader->Transcript();
  EXPECT_EQ(text->json.value("message", ""), escaped);
  // The sender is identified by alice's session, as get_users reported it.
  EXPECT_EQ(text->json.value("session", 0), alice_session);
  EXPECT_FALSE(text->json.value("isPrivate", false));

  // The limit is known once murmurd's ServerConfig, which may come after
  // the first text went, has been read; until then the text goes.
  std::string error;
  // Up to 50 tries, 100 ms apart, give about 5 s for the limit to become known. The loop stops at
  // the first reply that carries an error.
  for (int id = 4; id < 54 && error.empty(); ++id) {
    auto refused = writer->Request(Json{{"cmd", "send_text"}, {"id", id}, {"message", std::string(65, 'x')}});
    ASSERT_TRUE(refused) << writer->Transcript();
    // An ok reply has no error member, so an empty string here means the long text was still sent.
    error = refused->json.value("error", "");
    if (error.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(error, "message too long for this server");
  ExpectOrderlyEnd(*writer);
  ExpectOrderlyEnd(*reader);
}

TEST_F(BridgeOnMurmur, ServerPasswordIsRequiredAndNeverShown) {
  // The same string is used both as the server's password and as the text searched for in every
  // output line.
  const std::string password = "s3cret-Pw";
  MurmurServer server(*ca_, {.cert = {}, .server_password = password});
  server.Start();
  auto bridge = StartBridge(ca_->ca_file());
  // Voice debug puts packet logs on stderr. The final loop checks that the password does not
  // appear in them either.
  ASSERT_TRUE(bridge->Request(Json{{"cmd", "set_voice_debug"}, {"id", 1}, {"enabled", true}}));

  // The connect carries no password. The dial itself succeeds, so the reply is ok, and the refusal
  // comes afterwards as an event.
  auto reply = bridge->Request(ConnectRequest(2, server.port(), "dave"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->json.value("ok", false)) << reply->text;
  auto refused = bridge->WaitForEvent("error");
  ASSERT_TRUE(refused) << bridge->Transcript();
  EXPECT_EQ(refused->text, R"({"type":"event","event":"error","message":"WRONG_SERVER_PASSWORD"})");
  // The first state line after the error must be 4. The state-0 line is awaited separately once
  // the server has closed the connection.
  auto next_state = bridge->WaitFor([](const OutputLine& l) { return l.State().has_value(); });
  ASSERT_TRUE(next_state);
  EXPECT_EQ(next_state->State(), 4);
  // The server then closes the connection: the client ends at state 0.
  ASSERT_TRUE(bridge->WaitForState(0, 15s)) << bridge->Transcript();

  // The same bridge then logs in with the right password, using id 3.
  ConnectOrFail(*bridge, server.port(), "dave", 3, password);
  ExpectOrderlyEnd(*bridge);
  // Only event lines are searched. Response lines are not checked here.
  for (const auto& line : bridge->Lines()) {
    if (line.json.value("type", "") == "event") {
      EXPECT_EQ(line.text.find(password), std::string::npos) << line.text;
    }
  }
  for (const auto& line : bridge->StderrLines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST_F(BridgeOnMurmur, KilledServerEndsTheSessionAndARestartedOneIsReachable) {
  MurmurServer server(*ca_);
  server.Start();
  auto bridge = StartBridge(ca_->ca_file());
  ConnectOrFail(*bridge, server.port(), "erin", 1);
  bridge->Skip();
  // Kill is an abrupt stop, so the bridge learns of it as a broken connection and not as an
  // orderly close.
  server.Kill();
  auto error = bridge->WaitForEvent("error");
  ASSERT_TRUE(error) << bridge->Transcript();
  // The error text depends on how the socket failed, so the test only requires that it is not
  // empty.
  EXPECT_FALSE(error->json.value("message", "").empty());
  auto after = bridge->Collect(1s);
  // Collecting for 1 s gathers the tail after the error. It must hold exactly state 4 followed by
  // state 0, with no repeats.
  EXPECT_EQ(States(after), (std::vector<int>{4, 0})) << bridge->Transcript();

  server.Start();
  // id 2 because the first connect used 1. A restarted server has to be reachable from the same
  // bridge process.
  ConnectOrFail(*bridge, server.port(), "erin", 2);
  ExpectOrderlyEnd(*bridge);
}

TEST_F(BridgeOnMurmur, TlsIsRefusedForAnUntrustedOrMisnamedCertificate) {
  // The bridge is never given this authority's file, so any certificate it issues fails chain
  // verification.
  CertAuthority stranger("Stranger CA");
  struct Case {
    const char* name;
    CertFiles cert;
    const char* host;
    // Accepted phrasings. The reply only has to contain one of them.
    std::vector<std::string> texts;  // the reply names one of these
    bool own_certificate = false;
  } cases[] = {
      {"untrusted CA", stranger.IssueLocalhost("stranger"), "127.0.0.1",
       {"unable to get local issuer certificate", "certificate verify failed"}},
      {"name mismatch", ca_->Issue("misnamed", {"wrong.example"}, {"127.0.0.2"}), "127.0.0.1",
       {"IP address mismatch", "certificate verify failed"}},
      {"host name mismatch", ca_->Issue("misnamed-dns", {"wrong.example"}, {"127.0.0.1"}), "localhost",
       {"hostname mismatch", "certificate verify failed"}},
      // what a server with no certificate configured serves
      {"murmurd's own self-signed certificate", {}, "127.0.0.1",
       {"tls: certificate verify failed: self-signed certificate"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs its own server with the certificate under test, and own_certificate lets
    // murmurd serve its self-generated one.
    MurmurServer server(*ca_, {.cert = c.cert, .server_password = "", .own_certificate = c.own_certificate});
    server.Start();
    auto bridge = StartBridge(ca_->ca_file());
    // Connects without a password, to the host the case names, and waits up to 15 s because a
    // refused handshake can take longer than usual.
    auto reply = bridge->Request(ConnectRequest(1, server.port(), "frank", "", c.host), 15s);
    ASSERT_TRUE(reply) << bridge->Transcript();
    EXPECT_FALSE(reply->json.value("ok", true));
    const std::string text = reply->json.value("error", "");
    EXPECT_TRUE(std::any_of(c.texts.begin(), c.texts.end(),
                            [&](const std::string& t) { return text.find(t) != std::string::npos; }))
        << text;
    // the text a user meets first, whole, as the page shows it
    if (c.own_certificate) {
      // For murmurd's own certificate the whole error text is fixed, not just a part of it.
      EXPECT_EQ(text, c.texts.front());
    }
    // In order: state 1, the same error as an event, why it ended, state 4,
    // the refused certificate, the reply.
    auto lines = bridge->Lines();
    // Exactly six lines. Any additional or missing line fails the case before indexes are read.
    ASSERT_EQ(lines.size(), 6u) << bridge->Transcript();
    EXPECT_EQ(lines[0].State(), 1);
    EXPECT_TRUE(lines[1].IsEvent("error"));
    EXPECT_EQ(lines[1].json.value("message", ""), text);
    EXPECT_TRUE(lines[2].IsEvent("connection_ended")) << lines[2].text;
    EXPECT_EQ(lines[2].json.value("reason", ""), "network");
    // With connection_ended removed, index 2 is state 4, index 3 is the certificate event, and the
    // reply is last.
    lines.erase(lines.begin() + 2);
    EXPECT_EQ(lines[2].State(), 4);
    EXPECT_TRUE(lines[3].IsEvent("untrusted_certificate")) << lines[3].text;
    ExpectOrderlyEnd(*bridge);
  }
}

// Sends 10 ms frames from `talker` until `listener` reports one of them;
// true when one arrived within 20 s.
bool VoiceArrives(BridgeProcess& talker, BridgeProcess& listener) {
  // Earlier voice is set aside so that only a frame sent by this call can satisfy the wait.
  listener.Skip();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // i only varies the payload. Each 10 ms wait serves as both the pacing between frames and the
  // arrival check.
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    Bytes opus{0xF8, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x55};
    // A failed write to the talker ends the attempt at once.
    if (!talker.SendJson(SendVoice(opus))) return false;
    if (listener.WaitForEvent("voice_packet", 10ms)) return true;
  }
  return false;
}

// murmurd with the certificate it made itself: refused with the fingerprint
// openssl computes from that certificate, reached with that fingerprint
// pinned, and refused again as changed once murmurd made a new one.
TEST_F(BridgeOnMurmur, ItsOwnCertificateIsTrustedByItsFingerprintAndAChangeIsNoticed) {
  MurmurOptions options;
  // Autoban is off, so the refused connections below do not cost the pinned ones their access.
  options.autoban = false;
  options.own_certificate = true;
  MurmurServer server(*ca_, options);
  server.Start();
  // Starting and then stopping lets murmurd create its certificate file. The fingerprint is read
  // while the server is stopped, then the server starts again.
  server.Stop();
  const std::string first = Sha256Fingerprint(server.OwnCertificateFile());
  server.Start();
  auto alice = StartBridge(ca_->ca_file());

  // The password is passed only so the transcript can be searched for it below.
  auto reply = alice->Request(ConnectRequest(1, server.port(), "alice", "secret"), 15s);
  ASSERT_TRUE(reply) << alice->Transcript();
  EXPECT_EQ(reply->json.value("error", ""), "tls: certificate verify failed: self-signed certificate");
  auto lines = alice->Lines();
  ASSERT_GE(lines.size(), 2u);
  // The last line is the reply, so the certificate event sits just before it.
  const OutputLine& refused = lines[lines.size() - 2];
  ASSERT_TRUE(refused.IsEvent("untrusted_certificate")) << alice->Transcript();
  EXPECT_EQ(refused.json.value("sha256", ""), first);
  EXPECT_EQ(refused.json.value("message", ""), "self-signed certificate");
  // No pin was given, so the event has no pinned member.
  EXPECT_FALSE(refused.json.contains("pinned"));
  Json details = DataJson(refused);
  EXPECT_EQ(details.value("subject", ""), "CN=Murmur Autogenerated Certificate v2");
  EXPECT_EQ(details.value("issuer", ""), "CN=Murmur Autogenerated Certificate v2");
  EXPECT_NE(details.value("notBefore", "").find("GMT"), std::string::npos) << refused.text;
  EXPECT_NE(details.value("notAfter", "").find("GMT"), std::string::npos) << refused.text;
  EXPECT_EQ(alice->Transcript().find("secret"), std::string::npos);

  // Pinned: both connect, and voice goes each way.
  auto bob = StartBridge(ca_->ca_file());
  // Both bridges use id 2: it is alice's second request, and bob needs an id of his own that does
  // not collide.
  for (auto [bridge, name] : {std::pair<BridgeProcess*, const char*>{alice.get(), "alice"}, {bob.get(), "bob"}}) {
    Json request = ConnectRequest(2, server.port(), name);
    request["trust_sha256"] = first;
    auto ok = bridge->Request(request, 15s);
    ASSERT_TRUE(ok && ok->json.value("ok", false)) << bridge->Transcript();
    // Up to 30 s is allowed, because the pinned handshake is followed by the full login.
    ASSERT_TRUE(bridge->WaitForState(3, 30s)) << bridge->Transcript();
  }
  EXPECT_TRUE(VoiceArrives(*alice, *bob)) << bob->Transcript();
  EXPECT_TRUE(VoiceArrives(*bob, *alice)) << alice->Transcript();
  // Both disconnect with id 3 so the later requests start from a clean state.
  for (auto* bridge : {alice.get(), bob.get()}) ASSERT_TRUE(bridge->Request(Cmd("disconnect", 3)));

  // A new certificate: the old pin no longer opens the door.
  server.Stop();
  // A new certificate needs a start and a stop so that murmurd writes it to the file before it is
  // read.
  server.RenewOwnCertificate();
  server.Start();
  server.Stop();
  const std::string second = Sha256Fingerprint(server.OwnCertificateFile());
  ASSERT_NE(second, first);
  server.Start();
  alice->Skip();
  Json request = ConnectRequest(4, server.port(), "alice");
  request["trust_sha256"] = first;
  reply = alice->Request(request, 15s);
  ASSERT_TRUE(reply) << alice->Transcript();
  EXPECT_EQ(reply->json.value("error", ""), "tls: certificate verify failed: self-signed certificate");
  auto changed = alice->Lines();
  // The same slot as before: the second-to-last line holds the certificate event.
  const OutputLine& again = changed[changed.size() - 2];
  ASSERT_TRUE(again.IsEvent("untrusted_certificate")) << alice->Transcript();
  EXPECT_EQ(again.json.value("sha256", ""), second);
  // pinned is true because a pin was sent and the certificate no longer matches it.
  EXPECT_EQ(again.json.value("pinned", false), true);
  ExpectOrderlyEnd(*alice);
  ExpectOrderlyEnd(*bob);
}

}  // namespace
}  // namespace kivo::integration
