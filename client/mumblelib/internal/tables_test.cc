#include "client/mumblelib/internal/tables.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mumblelib::internal {
namespace {

namespace msg = mumble::protocol::messages;

TEST(Tables, EmptyTablesAreEmptyArrays) {
  Tables t;
  EXPECT_EQ(t.ChannelsJSON(), "[]");
  EXPECT_EQ(t.UsersJSON(), "[]");
}

TEST(Tables, ChannelWithOnlyItsIdIsWrittenWithEveryKey) {
  Tables t;
  msg::ChannelState m;
  m.ChannelID = 5;
  t.SetChannel(m);
  EXPECT_EQ(t.ChannelsJSON(),
            R"([{"ID":5,"ParentID":0,"Name":"","Description":"","Position":0,)"
            R"("MaxUsers":0,"Temporary":false,"Links":null}])");
}

TEST(Tables, ChannelStateReplacesTheWholeEntry) {
  Tables t;
  msg::ChannelState first;
  first.ChannelID = 5;
  first.Parent = 1;
  first.HasParent = true;
  first.Name = "Lobby";
  first.Description = "<b>x</b> & \"y\"";
  first.Position = -2;
  first.MaxUsers = 10;
  first.Temporary = true;
  first.Links = {3, 1};
  t.SetChannel(first);
  EXPECT_EQ(t.ChannelsJSON(),
            R"([{"ID":5,"ParentID":1,"Name":"Lobby",)"
            R"("Description":"\u003cb\u003ex\u003c/b\u003e \u0026 \"y\"","Position":-2,)"
            R"("MaxUsers":10,"Temporary":true,"Links":[3,1]}])");

  msg::ChannelState second;
  second.ChannelID = 5;
  second.Name = "Renamed";
  t.SetChannel(second);
  EXPECT_EQ(t.ChannelsJSON(),
            R"([{"ID":5,"ParentID":0,"Name":"Renamed","Description":"","Position":0,)"
            R"("MaxUsers":0,"Temporary":false,"Links":null}])");
}

TEST(Tables, OnlyARestrictedChannelTheClientMayNotEnterSaysCanEnterFalse) {
  const struct {
    bool restricted, can_enter, refused;
  } cases[] = {{false, false, false}, {false, true, false}, {true, true, false}, {true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.restricted << c.can_enter);
    Tables t;
    msg::ChannelState m;
    m.ChannelID = 2;
    m.IsEnterRestricted = c.restricted;
    m.CanEnter = c.can_enter;
    t.SetChannel(m);
    const std::string plain = R"([{"ID":2,"ParentID":0,"Name":"","Description":"","Position":0,)"
                              R"("MaxUsers":0,"Temporary":false,"Links":null)";
    EXPECT_EQ(t.ChannelsJSON(), plain + (c.refused ? R"(,"CanEnter":false}])" : "}]"));
    EXPECT_TRUE(t.HasChannel(2));
    EXPECT_FALSE(t.HasChannel(0));
  }
}

TEST(Tables, UserStateChangesOnlyFieldsWhosePresenceBitIsSet) {
  Tables t;
  msg::UserState made;
  made.Session = 7;
  made.SelfMute = true;
  made.SetFields = msg::UserStateSetSelfMute;  // Session's own bit is not needed
  t.ApplyUserState(made);
  EXPECT_EQ(t.UsersJSON(),
            R"([{"Session":7,"UserID":0,"Name":"","ChannelID":0,"Mute":false,"Deaf":false,)"
            R"("SelfMute":true,"SelfDeaf":false,"Suppress":false,"PrioritySpeaker":false,)"
            R"("Recording":false,"Texture":null,"Comment":""}])");

  msg::UserState full;
  full.Session = 7;
  full.UserID = 3;
  full.Name = "ann";
  full.ChannelID = 2;
  full.Mute = full.Deaf = full.Suppress = full.SelfDeaf = true;
  full.PrioritySpeaker = full.Recording = true;
  full.Texture = {0x01, 0x02, 0x03, 0xFF};
  full.Comment = "hi\n";
  full.SetFields = 0x7FFFF;
  t.ApplyUserState(full);

  // Values without their bit are ignored; a set bit with false or empty clears.
  msg::UserState partial;
  partial.Session = 7;
  partial.Name = "ignored";
  partial.Deaf = false;
  partial.Texture.clear();
  partial.SetFields = msg::UserStateSetDeaf | msg::UserStateSetTexture;
  t.ApplyUserState(partial);

  auto users = nlohmann::json::parse(t.UsersJSON());
  ASSERT_EQ(users.size(), 1u);
  const auto& u = users[0];
  EXPECT_EQ(u["Name"], "ann");
  EXPECT_EQ(u["UserID"], 3);
  EXPECT_EQ(u["ChannelID"], 2);
  EXPECT_EQ(u["Deaf"], false);
  EXPECT_EQ(u["Mute"], true);
  EXPECT_EQ(u["SelfMute"], false);  // cleared by the full update's set bit
  EXPECT_EQ(u["PrioritySpeaker"], true);
  EXPECT_EQ(u["Texture"], nullptr);
  EXPECT_EQ(u["Comment"], "hi\n");
}

TEST(Tables, TextureIsBase64) {
  Tables t;
  msg::UserState m;
  m.Session = 1;
  m.Texture = {0x01, 0x02, 0x03, 0xFF};
  m.SetFields = msg::UserStateSetTexture;
  t.ApplyUserState(m);
  EXPECT_NE(t.UsersJSON().find(R"("Texture":"AQID/w==")"), std::string::npos) << t.UsersJSON();
}

TEST(Tables, UserStateWithoutSessionIsSessionZero) {
  Tables t;
  msg::UserState m;
  m.Name = "nobody";
  m.SetFields = msg::UserStateSetName;
  t.ApplyUserState(m);
  auto users = nlohmann::json::parse(t.UsersJSON());
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["Session"], 0);
  EXPECT_EQ(users[0]["Name"], "nobody");
}

TEST(Tables, RemoveUser) {
  Tables t;
  for (std::uint32_t s : {1u, 2u}) {
    msg::UserState m;
    m.Session = s;
    t.ApplyUserState(m);
  }
  t.RemoveUser(1);
  t.RemoveUser(99);  // unknown: nothing happens
  auto users = nlohmann::json::parse(t.UsersJSON());
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["Session"], 2);
}

TEST(Tables, SeveralEntriesAreOneCompactArray) {
  Tables t;
  for (std::uint32_t id : {0u, 1u, 2u}) {
    msg::ChannelState m;
    m.ChannelID = id;
    m.Name = "c\xff";  // invalid UTF-8 becomes U+FFFD
    t.SetChannel(m);
  }
  std::string text = t.ChannelsJSON();
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto channels = nlohmann::json::parse(text);
  ASSERT_EQ(channels.size(), 3u);
  EXPECT_EQ(channels[0]["Name"], "c\xef\xbf\xbd");
}

}  // namespace
}  // namespace mumblelib::internal
