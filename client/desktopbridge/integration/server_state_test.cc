// kivo-bridge against the scripted server: the tables follow what the
// server says, on this connection only, their events stay in proportion to
// their size, and every end of a connection says why.
#include "client/desktopbridge/integration/suite.h"

namespace kivo::integration {
namespace {

// The channel entry of `id` in a channel list, or null.
Json FindChannel(const Json& list, int id) {
  if (!list.is_array()) return nullptr;
  for (const auto& entry : list) {
    if (entry.value("ID", -1) == id) return entry;
  }
  return nullptr;
}

// A table event whose list satisfies `pred`.
LinePredicate TableEvent(const char* event, std::function<bool(const Json&)> pred) {
  return [event, pred](const OutputLine& l) { return l.IsEvent(event) && pred(DataJson(l)); };
}

class ServerState : public ::testing::Test {
 protected:
  ServerState() : server_(ca_.IssueLocalhost()), bridge_(StartBridge(ca_.ca_file())) {}

  void TearDown() override { ExpectOrderlyEnd(*bridge_); }

  // Connects to `server`, plays the login and waits for state 3.
  void Login(ScriptedServer& server, const HandshakeOptions& options = {}) {
    ASSERT_TRUE(bridge_->SendJson(ConnectRequest(next_id_, server.port(), "kivo")));
    ASSERT_TRUE(server.WaitForClient()) << server.last_tls_error();
    auto reply = bridge_->WaitForResponse(next_id_++);
    ASSERT_TRUE(reply) << bridge_->Transcript();
    ASSERT_TRUE(reply->json.value("ok", false)) << reply->text;
    ASSERT_TRUE(server.Handshake(options));
    ASSERT_TRUE(bridge_->WaitForState(3)) << bridge_->Transcript();
  }

  std::optional<OutputLine> Join(int channel) {
    return bridge_->Request(Json{{"cmd", "join_channel"}, {"id", next_id_++}, {"channel_id", channel}});
  }

  Json Table(const char* cmd) {
    auto reply = bridge_->Request(Cmd(cmd, next_id_++));
    return reply ? DataJson(*reply) : Json();
  }

  CertAuthority ca_;
  ScriptedServer server_;
  std::unique_ptr<BridgeProcess> bridge_;
  std::int64_t next_id_ = 1;
};

// murmurd sends a changed channel or user with only what changed, removes
// channels, and leaves out the ChannelID of a user in the root.
TEST_F(ServerState, TablesChangeByWhatTheServerSaysAndNothingMore) {
  Login(server_);
  // A new description alone: name and parent stay.
  ASSERT_TRUE(server_.Send(kChannelState, Fields().Varint(1, 1).String(5, "new")));
  auto described = bridge_->WaitFor(TableEvent(
      "channels_update", [](const Json& list) { return FindChannel(list, 1).value("Description", "") == "new"; }));
  ASSERT_TRUE(described) << bridge_->Transcript();
  const Json lobby = FindChannel(DataJson(*described), 1);
  EXPECT_EQ(lobby.value("Name", ""), "Lobby");
  EXPECT_EQ(lobby.value("ParentID", -1), 0);

  // Self-mute alone, then a move alone: the name and the other stay.
  ASSERT_TRUE(server_.Send(kUserState, Fields().Varint(1, 7).Bool(9, true)));
  ASSERT_TRUE(server_.Send(kUserState, Fields().Varint(1, 7).Varint(5, 1)));
  auto moved = bridge_->WaitFor(TableEvent(
      "users_update", [](const Json& list) { return FindByName(list, "kivo").value("ChannelID", -1) == 1; }));
  ASSERT_TRUE(moved) << bridge_->Transcript();
  EXPECT_TRUE(FindByName(DataJson(*moved), "kivo").value("SelfMute", false));

  // A session that leaves and comes back without a ChannelID is in the root.
  ASSERT_TRUE(server_.SendUserState(8, "bob", 1));
  ASSERT_TRUE(server_.Send(kUserRemove, Fields().Varint(1, 8)));
  ASSERT_TRUE(server_.Send(kUserState, Fields().Varint(1, 8).String(3, "carol")));
  auto carol = bridge_->WaitFor(
      TableEvent("users_update", [](const Json& list) { return !FindByName(list, "carol").is_null(); }));
  ASSERT_TRUE(carol) << bridge_->Transcript();
  EXPECT_EQ(FindByName(DataJson(*carol), "carol").value("ChannelID", -1), 0);
  EXPECT_TRUE(FindByName(DataJson(*carol), "bob").is_null());

  // A removed channel leaves the table and can no longer be joined.
  ASSERT_TRUE(server_.Send(kChannelRemove, Fields().Varint(1, 1)));
  ASSERT_TRUE(bridge_->WaitFor(TableEvent("channels_update", [](const Json& list) {
    return list.size() == 1 && FindChannel(list, 1).is_null();
  }))) << bridge_->Transcript();
  auto join = Join(1);
  ASSERT_TRUE(join);
  EXPECT_EQ(join->json.value("error", ""), "mumblelib: unknown channel");
  bridge_->Collect(200ms);
  EXPECT_EQ(server_.CountFrames(kUserState), 0u);
}

// After a second server, nothing of the first is listed, joined or used to
// route a text, although the second reuses the session number and leaves
// out the root's ChannelID.
TEST_F(ServerState, ASecondServerShowsNothingOfTheFirst) {
  Login(server_);
  ASSERT_TRUE(server_.SendChannelState(5, "Games", 0));
  ASSERT_TRUE(server_.SendUserState(7, "kivo", 5));
  ASSERT_TRUE(server_.SendUserState(9, "\u202Enimda", 5));
  ASSERT_TRUE(bridge_->WaitFor(TableEvent("users_update", [](const Json& list) { return list.size() == 2; })));
  ASSERT_TRUE(bridge_->Request(Cmd("disconnect", next_id_++)));

  ScriptedServer second(ca_.IssueLocalhost("second"));
  bridge_->Skip();
  const std::size_t before = bridge_->Lines().size();
  ASSERT_TRUE(bridge_->SendJson(ConnectRequest(next_id_++, second.port(), "kivo")));
  ASSERT_TRUE(second.WaitForClient());
  HandshakeOptions options;
  options.send_user = false;
  options.send_sync = false;
  ASSERT_TRUE(second.Handshake(options));  // Root and Lobby
  // The own user, the session the first server gave, with no ChannelID.
  ASSERT_TRUE(second.Send(kUserState, Fields().Varint(1, 7).String(3, "kivo")));
  ASSERT_TRUE(second.SendServerSync(7));
  ASSERT_TRUE(bridge_->WaitForState(3)) << bridge_->Transcript();
  auto users = bridge_->WaitFor(TableEvent("users_update", [](const Json& list) { return list.size() == 1; }));
  ASSERT_TRUE(users) << bridge_->Transcript();
  EXPECT_EQ(FindByName(DataJson(*users), "kivo").value("ChannelID", -1), 0);
  bool connected = false;
  const auto lines = bridge_->Lines();
  for (std::size_t i = before; i < lines.size(); ++i) {
    const OutputLine& l = lines[i];
    connected = connected || l.State() == 3;
    if (l.IsEvent("channels_update") || l.IsEvent("users_update")) {
      EXPECT_TRUE(connected) << "a table event before ServerSync: " << l.text;
      EXPECT_EQ(l.text.find("Games"), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find("nimda"), std::string::npos) << l.text;
    }
  }
  const Json channels = Table("get_channels");
  EXPECT_EQ(channels.size(), 2u) << channels;
  EXPECT_TRUE(FindChannel(channels, 5).is_null());
  EXPECT_EQ(Table("get_users").size(), 1u);

  auto join = Join(5);
  ASSERT_TRUE(join);
  EXPECT_EQ(join->json.value("error", ""), "mumblelib: unknown channel");
  auto sent = bridge_->Request(Json{{"cmd", "send_text"}, {"id", next_id_++}, {"message", "hi"}});
  ASSERT_TRUE(sent && sent->json.value("ok", false)) << bridge_->Transcript();
  auto text = second.WaitForFrame(kTextMessage);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->payload, Fields().Varint(3, 0).String(5, "hi").payload()) << "to the root, where the server has it";
  EXPECT_EQ(second.CountFrames(kUserState), 0u);
  second.CloseClient();
}

// A server of 2000 channels and 1000 users, and a burst of moves after its
// ServerSync: the table events together stay within 20 times the final
// tables, and the last of each is the table as it ends.
TEST_F(ServerState, TableEventsStayInProportionToTheTables) {
  HandshakeOptions options;
  options.send_channels = false;
  options.send_user = false;
  options.send_sync = false;
  ASSERT_TRUE(bridge_->SendJson(ConnectRequest(next_id_++, server_.port(), "kivo")));
  ASSERT_TRUE(server_.WaitForClient());
  ASSERT_TRUE(server_.Handshake(options));
  constexpr int kChannels = 2000, kUsers = 1000;
  ASSERT_TRUE(server_.SendChannelState(0, "Root", std::nullopt));
  for (std::uint32_t id = 1; id < kChannels; ++id)
    ASSERT_TRUE(server_.SendChannelState(id, "c" + std::to_string(id), id / 8));
  for (std::uint32_t s = 1; s <= kUsers; ++s)
    ASSERT_TRUE(server_.SendUserState(s, "u" + std::to_string(s), s % kChannels));
  ASSERT_TRUE(server_.SendServerSync(1));
  ASSERT_TRUE(bridge_->WaitForState(3)) << bridge_->Transcript();
  for (std::uint32_t s = 1; s <= kUsers; s += 10)
    ASSERT_TRUE(server_.Send(kUserState, Fields().Varint(1, s).Varint(5, 3)));
  ASSERT_TRUE(server_.Send(kChannelRemove, Fields().Varint(1, kChannels - 1)));

  const auto final_users = [](const Json& list) {
    return list.size() == kUsers && FindByName(list, "u991").value("ChannelID", -1) == 3;
  };
  // Both final tables, in whichever order their windows ended (each line
  // is looked at once, in order).
  bool users_final = false, channels_final = false;
  ASSERT_TRUE(bridge_->WaitFor(
      [&](const OutputLine& l) {
        if (l.IsEvent("users_update") && final_users(DataJson(l))) users_final = true;
        if (l.IsEvent("channels_update") && DataJson(l).size() == kChannels - 1) channels_final = true;
        return users_final && channels_final;
      },
      60s))
      << "the last changes were not reported: users " << users_final << ", channels " << channels_final;
  std::size_t table_bytes = 0, last_channels = 0, last_users = 0;
  for (const OutputLine& l : bridge_->Lines()) {
    if (l.IsEvent("channels_update")) last_channels = l.text.size();
    if (l.IsEvent("users_update")) last_users = l.text.size();
    if (l.IsEvent("channels_update") || l.IsEvent("users_update")) table_bytes += l.text.size();
  }
  EXPECT_LE(table_bytes, 20 * (last_channels + last_users)) << table_bytes << " bytes of table events";
  // The last events hold the tables as they end.
  const auto lines = bridge_->Lines();
  const auto last = [&](const char* event) {
    auto it = std::find_if(lines.rbegin(), lines.rend(), [event](const OutputLine& l) { return l.IsEvent(event); });
    return it == lines.rend() ? Json() : DataJson(*it);
  };
  EXPECT_TRUE(final_users(last("users_update")));
  EXPECT_EQ(last("channels_update").size(), static_cast<std::size_t>(kChannels - 1));
}

struct Ending {
  const char* name;
  std::function<bool(ScriptedServer&)> act;  // what the server does once connected
  const char* reason;
  const char* message;      // "" when left out
  const char* sender_name;  // "" when left out
  int reject_type;
  bool ban;
  int final_state;  // of the state_change right after the event
};

// Every end of a connection is told once, just before the state change
// that ends it.
TEST_F(ServerState, EveryEndSaysWhy) {
  const auto remove_own = [](bool ban, const char* reason) {
    return [ban, reason](ScriptedServer& s) {
      return s.SendUserState(9, "mod", 0) &&
             s.Send(kUserRemove, Fields().Varint(1, 7).Varint(2, 9).String(3, reason).Bool(4, ban));
    };
  };
  const Ending cases[] = {
      {"kick", remove_own(false, "spam"), "kicked", "spam", "mod", 0, false, 0},
      {"ban", remove_own(true, "for good"), "banned", "for good", "mod", 0, true, 0},
      {"kick by the server itself",
       [](ScriptedServer& s) { return s.Send(kUserRemove, Fields().Varint(1, 7).Varint(2, 0)); }, "kicked", "", "", 0,
       false, 0},
      {"another user leaves, then the server closes",
       [](ScriptedServer& s) {
         bool ok = s.SendUserState(9, "mod", 0) && s.Send(kUserRemove, Fields().Varint(1, 9));
         s.CloseClient();
         return ok;
       },
       "closed", "EOF", "", 0, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Login(server_);
    bridge_->Skip();
    ASSERT_TRUE(c.act(server_));
    auto ended = bridge_->WaitForEvent("connection_ended");
    ASSERT_TRUE(ended) << bridge_->Transcript();
    Json want{{"type", "event"}, {"event", "connection_ended"}, {"reason", c.reason}};
    if (*c.message) want["message"] = c.message;
    if (*c.sender_name) want["senderName"] = c.sender_name;
    if (c.ban) want["ban"] = true;
    EXPECT_EQ(ended->json, want) << ended->text;
    auto next = bridge_->WaitFor([](const OutputLine& l) { return l.State().has_value(); });
    ASSERT_TRUE(next);
    EXPECT_EQ(next->State(), c.final_state);
    if (c.final_state != 0) {
      ASSERT_TRUE(bridge_->WaitForState(0)) << bridge_->Transcript();
    }
    ASSERT_TRUE(server_.WaitClientGone());
  }

  // A Reject, with its type (left out when 0), before state 4; the server's
  // close after it is not a second end.
  struct Rejected {
    std::uint32_t type;
    const char* reason;
  } rejects[] = {{4, "wrong password"}, {0, "go away"}, {6, "server full"}};
  for (const auto& r : rejects) {
    SCOPED_TRACE(r.reason);
    bridge_->Skip();
    ASSERT_TRUE(bridge_->SendJson(ConnectRequest(next_id_++, server_.port(), "kivo")));
    ASSERT_TRUE(server_.WaitForClient());
    ASSERT_TRUE(server_.WaitForFrame(kVersion));
    ASSERT_TRUE(server_.SendVersion());
    ASSERT_TRUE(server_.WaitForFrame(kAuthenticate));
    ASSERT_TRUE(server_.SendReject(r.type, r.reason));
    auto ended = bridge_->WaitForEvent("connection_ended");
    ASSERT_TRUE(ended) << bridge_->Transcript();
    EXPECT_EQ(ended->json.value("reason", ""), "rejected");
    EXPECT_EQ(ended->json.value("message", ""), r.reason);
    EXPECT_EQ(ended->json.value("rejectType", 0), static_cast<int>(r.type));
    EXPECT_EQ(ended->json.contains("rejectType"), r.type != 0);
    auto next = bridge_->WaitFor([](const OutputLine& l) { return l.State().has_value(); });
    ASSERT_TRUE(next);
    EXPECT_EQ(next->State(), 4);
    server_.CloseClient();
    ASSERT_TRUE(bridge_->WaitForState(0)) << bridge_->Transcript();
  }

  // The user's own disconnect.
  Login(server_);
  bridge_->Skip();
  ASSERT_TRUE(bridge_->Request(Cmd("disconnect", next_id_++)));
  std::vector<std::string> ends;
  for (const OutputLine& l : bridge_->Lines()) {
    if (l.IsEvent("connection_ended")) ends.push_back(l.json.value("reason", ""));
  }
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.reason);
  want.insert(want.end(), std::size(rejects), "rejected");
  want.push_back("user");
  EXPECT_EQ(ends, want) << "one event per connection";
}

// The welcome text rides on Connected; a refused certificate names the
// connect it belongs to.
TEST_F(ServerState, ConnectedCarriesTheWelcomeAndACertificateItsServer) {
  Login(server_);
  const auto lines = bridge_->Lines();
  const auto connected = std::find_if(lines.begin(), lines.end(), [](const OutputLine& l) { return l.State() == 3; });
  ASSERT_NE(connected, lines.end());
  EXPECT_EQ(connected->json.value("message", ""), "welcome");
  ASSERT_TRUE(bridge_->Request(Cmd("disconnect", next_id_++)));

  CertAuthority stranger("Stranger CA");
  ScriptedServer untrusted(stranger.IssueLocalhost("stranger"));
  ASSERT_TRUE(bridge_->SendJson(ConnectRequest(next_id_, untrusted.port(), "kivo")));
  ASSERT_TRUE(untrusted.WaitForClient());
  ASSERT_TRUE(bridge_->WaitForResponse(next_id_++));
  const auto after = bridge_->Lines();
  const auto cert =
      std::find_if(after.begin(), after.end(), [](const OutputLine& l) { return l.IsEvent("untrusted_certificate"); });
  ASSERT_NE(cert, after.end()) << bridge_->Transcript();
  EXPECT_EQ(cert->json.value("host", ""), "127.0.0.1");
  EXPECT_EQ(cert->json.value("port", 0), untrusted.port());
}

}  // namespace
}  // namespace kivo::integration
