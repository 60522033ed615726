/*
 * Checks Tables through its public calls. Messages built by hand go in through ApplyChannelState
 * and ApplyUserState. The JSON text is then compared whole where exact layout matters, or parsed
 * with nlohmann::json where only values matter. Each test builds its own Tables, and the
 * table-driven tests build one per case, so no state carries between cases.
 */
#include "client/mumblelib/internal/tables.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mumblelib::internal {
namespace {

namespace msg = mumble::protocol::messages;

TEST(Tables, EmptyTablesAreEmptyArrays) {
  Tables t;
  // With no entries, ArrayText writes just its two brackets.
  EXPECT_EQ(t.ChannelsJSON(), "[]");
  EXPECT_EQ(t.UsersJSON(), "[]");
}

TEST(Tables, ChannelWithOnlyItsIdIsWrittenWithEveryKey) {
  Tables t;
  msg::ChannelState m;
  m.ChannelID = 5;
  // No presence bit is set, yet the entry is made and every key comes out with its default: Links
  // as null and no CanEnter key.
  t.ApplyChannelState(m);
  EXPECT_EQ(t.ChannelsJSON(),
            R"([{"ID":5,"ParentID":0,"Name":"","Description":"","Position":0,)"
            R"("MaxUsers":0,"Temporary":false,"Links":null}])");
}

TEST(Tables, ChannelStateChangesOnlyTheFieldsItCarries) {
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
  first.SetFields = 8087;  // every singular field
  t.ApplyChannelState(first);
  EXPECT_EQ(t.ChannelsJSON(),
            R"([{"ID":5,"ParentID":1,"Name":"Lobby",)"
            R"("Description":"\u003cb\u003ex\u003c/b\u003e \u0026 \"y\"","Position":-2,)"
            R"("MaxUsers":10,"Temporary":true,"Links":[3,1]}])");

  // A new description alone keeps name, parent and the rest; values whose
  // bit is clear are ignored; a set bit with zero clears.
  msg::ChannelState second;
  second.ChannelID = 5;
  second.Description = "new";
  second.Name = "ignored";
  second.Temporary = false;
  // Name is not among the bits, so "ignored" never reaches the entry. Temporary's bit with false
  // overwrites the stored true.
  second.SetFields = msg::ChannelStateSetChannelID | msg::ChannelStateSetDescription | msg::ChannelStateSetTemporary;
  t.ApplyChannelState(second);
  EXPECT_EQ(t.ChannelsJSON(), R"([{"ID":5,"ParentID":1,"Name":"Lobby","Description":"new","Position":-2,)"
                              R"("MaxUsers":10,"Temporary":false,"Links":[3,1]}])");
}

TEST(Tables, LinksAreReplacedByAListAndChangedByAddAndRemove) {
  const struct {
    std::vector<std::uint32_t> links, add, remove;
    const char* want;
  } cases[] = {
      {{}, {}, {}, "[3,1]"},                                     // no list: kept
      {{7}, {}, {}, "[7]"},                                      // a list replaces
      {{}, {4, 3, 4}, {}, "[3,1,4]"},                            // added once, in order
      {{}, {}, {3, 9}, "[1]"},        {{}, {}, {3, 1}, "null"},  // none left
  };
  // Each case starts from a fresh channel 2 holding [3,1], then applies one change. Removing 9,
  // which is not linked, changes nothing, and removing both ids expects null rather than an empty
  // array.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Tables t;
    msg::ChannelState m;
    m.ChannelID = 2;
    m.Links = {3, 1};
    t.ApplyChannelState(m);
    msg::ChannelState change;
    change.ChannelID = 2;
    change.Links = c.links;
    change.LinksAdd = c.add;
    change.LinksRemove = c.remove;
    t.ApplyChannelState(change);
    // Parsing and dumping Links alone compares the list without depending on the rest of the
    // record.
    auto channels = nlohmann::json::parse(t.ChannelsJSON());
    EXPECT_EQ(channels[0]["Links"].dump(), c.want);
  }
}

TEST(Tables, RemoveChannelAndClear) {
  Tables t;
  for (std::uint32_t id : {0u, 1u}) {
    msg::ChannelState m;
    m.ChannelID = id;
    t.ApplyChannelState(m);
  }
  msg::UserState u;
  u.Session = 3;
  u.Name = "ann";
  u.SetFields = msg::UserStateSetName;
  t.ApplyUserState(u);
  EXPECT_EQ(t.UserName(3), "ann");
  EXPECT_EQ(t.UserName(4), "");
  t.RemoveChannel(1);
  t.RemoveChannel(99);  // unknown: nothing happens
  EXPECT_TRUE(t.HasChannel(0));
  EXPECT_FALSE(t.HasChannel(1));
  // The user is still present, so Empty stays false after the channel removals.
  EXPECT_FALSE(t.Empty());
  t.Clear();
  EXPECT_TRUE(t.Empty());
  EXPECT_EQ(t.ChannelsJSON(), "[]");
  EXPECT_EQ(t.UsersJSON(), "[]");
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
    m.SetFields = msg::ChannelStateSetIsEnterRestricted | msg::ChannelStateSetCanEnter;
    t.ApplyChannelState(m);
    const std::string plain = R"([{"ID":2,"ParentID":0,"Name":"","Description":"","Position":0,)"
                              R"("MaxUsers":0,"Temporary":false,"Links":null)";
    EXPECT_EQ(t.ChannelsJSON(), plain + (c.refused ? R"(,"CanEnter":false}])" : "}]"));
    EXPECT_TRUE(t.HasChannel(2));
    // Applying channel 2 creates no other entry, not even the root 0.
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
  // SelfMute is not assigned here, so its false value, with its bit set, overwrites the true
  // stored from made.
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
  // Texture's bit with an empty vector clears the picture, which UsersJSON then writes as null.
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
  // Four bytes encode to eight characters: three bytes fill one four-character group, and the last
  // byte makes two more, padded with ==.
  EXPECT_NE(t.UsersJSON().find(R"("Texture":"AQID/w==")"), std::string::npos) << t.UsersJSON();
}

TEST(Tables, UserStateWithoutSessionIsSessionZero) {
  Tables t;
  msg::UserState m;
  m.Name = "nobody";
  m.SetFields = msg::UserStateSetName;
  // Session is never assigned, so the entry is keyed by its default, which the test expects to be
  // 0.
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
    m.SetFields = msg::ChannelStateSetName;
    t.ApplyChannelState(m);
  }
  std::string text = t.ChannelsJSON();
  // No space or newline anywhere shows the text is compact, since none of the names contain one.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto channels = nlohmann::json::parse(text);
  ASSERT_EQ(channels.size(), 3u);
  EXPECT_EQ(channels[0]["Name"], "c\xef\xbf\xbd");
}

}  // namespace
}  // namespace mumblelib::internal
