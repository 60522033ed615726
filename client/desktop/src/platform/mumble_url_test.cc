#include "client/desktop/src/platform/mumble_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace desktop::platform {
namespace {

using Path = std::vector<std::string>;

TEST(MumbleUrl, ReadsServerUserChannelAndVersion) {
  struct Case {
    std::string text, host;
    int port;
    std::string user;
    Path channel;
    std::string version;
  } cases[] = {
      {"mumble://voice.example.org", "voice.example.org", 64738, "", {}, ""},
      {"mumble://voice.example.org/", "voice.example.org", 64738, "", {}, ""},
      {"MUMBLE://Voice.Example.org:1234/", "Voice.Example.org", 1234, "", {}, ""},
      {"mumble://alice@127.0.0.1:64739/", "127.0.0.1", 64739, "alice", {}, ""},
      {"mumble://alice:s3cret@host/", "host", 64738, "alice", {}, ""},  // password dropped
      {"mumble://:s3cret@host/", "host", 64738, "", {}, ""},
      {"mumble://host:/", "host", 64738, "", {}, ""},  // empty port: the default
      {"mumble://host:1/", "host", 1, "", {}, ""},
      {"mumble://host:65535", "host", 65535, "", {}, ""},
      {"mumble://[::1]:5000/", "::1", 5000, "", {}, ""},
      {"mumble://bob@[2001:db8::7]/Lobby", "2001:db8::7", 64738, "bob", {"Lobby"}, ""},
      {"mumble://host/Lobby/Sub%20room/", "host", 64738, "", {"Lobby", "Sub room"}, ""},
      {"mumble://host//Lobby//Games", "host", 64738, "", {"Lobby", "Games"}, ""},
      {"mumble://J%C3%BCrgen@host/Caf%C3%A9", "host", 64738, "J\xC3\xBCrgen", {"Caf\xC3\xA9"}, ""},
      {"mumble://a%40b@host/", "host", 64738, "a@b", {}, ""},
      {"mumble://host/a%2Fb", "host", 64738, "", {"a/b"}, ""},  // an escaped slash stays in the name
      {"mumble://host/?version=1.2.0", "host", 64738, "", {}, "1.2.0"},
      {"mumble://host/Lobby?title=Ours&version=1.4.0#top", "host", 64738, "", {"Lobby"}, "1.4.0"},
      {"mumble://host?version=1.3.0", "host", 64738, "", {}, "1.3.0"},
      {"mumble://h%6Fst/", "host", 64738, "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto link = parse_mumble_url(c.text);
    ASSERT_TRUE(link.ok()) << link.error();
    EXPECT_EQ(link.value().host, c.host);
    EXPECT_EQ(link.value().port, c.port);
    EXPECT_EQ(link.value().username, c.user);
    EXPECT_EQ(link.value().channel, c.channel);
    EXPECT_EQ(link.value().version, c.version);
  }
}

TEST(MumbleUrl, RefusesBadLinksWithAReasonThatNeverRepeatsThem) {
  const std::string no_port = "the port is not a number from 1 to 65535";
  const std::string bad_host = "the host is not valid";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "it is not a mumble:// link"},
      {"https://host/", "it is not a mumble:// link"},
      {"mumble:host", "it is not a mumble:// link"},
      {"mumblex://host", "it is not a mumble:// link"},
      {"mumble://", "the link names no server"},
      {"mumble:///Lobby", "the link names no server"},
      {"mumble://alice:pw@:64738/", "the link names no server"},
      {"mumble://host:0/", no_port},
      {"mumble://host:65536/", no_port},
      {"mumble://host:000064738/", no_port},
      {"mumble://host:12ab/", no_port},
      {"mumble://host:-1/", no_port},
      {"mumble://host:1:2/", no_port},
      {"mumble://[::1/", "the IPv6 address has no closing bracket"},
      {"mumble://[]/", "the IPv6 address is not valid"},
      {"mumble://[fe80::1%25eth0]/", "the IPv6 address is not valid"},
      {"mumble://[::1]x/", bad_host},
      {"mumble://ho st/", bad_host},
      {"mumble://host%2F/", bad_host},
      {"mumble://host%00/", bad_host},
      {"mumble://h\xC3\xA9st/", bad_host},
      {"mumble://host%zz/", bad_host},
      {"mumble://al%ice@host/", "the user name is not valid"},
      {"mumble://a%0Ab@host/", "the user name is not valid"},
      {"mumble://%FF@host/", "the user name is not valid"},
      {"mumble://host/Lobby%", "a channel name in the link is not valid"},
      {"mumble://host/%C3%28", "a channel name in the link is not valid"},
      {"mumble://host/?version=1.2;rm", "the version in the link is not valid"},
      {"mumble://host/" + std::string(kMumbleUrlMaxLength, 'a'), "the link is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto link = parse_mumble_url(c.text);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error(), c.error);
  }
  auto link = parse_mumble_url("mumble://alice:hunter2@host:99999/");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace desktop::platform
