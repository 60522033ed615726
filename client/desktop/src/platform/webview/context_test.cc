/*
 * Tests SemVer parsing and printing on accepted and rejected strings, and start_url for an
 * embedded page and for a development server.
 */
#include "client/desktop/src/platform/webview/context.h"

#include <gtest/gtest.h>

namespace desktop::platform::webview {
namespace {

TEST(SemVer, ParsesTheGrammar) {
  auto v = SemVer::Parse("0.1.0");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), (SemVer{0, 1, 0, "", ""}));
  auto full = SemVer::Parse("1.22.333-rc.1+build.7");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value(), (SemVer{1, 22, 333, "rc.1", "build.7"}));
  EXPECT_EQ(full.value().ToString(), "1.22.333-rc.1+build.7");
  // The rejected strings cover missing and extra parts, leading zeros, empty identifiers, a "v"
  // prefix, a trailing space and a number too large for 64 bits.
  for (const char* bad : {"", "0.1", "0.1.0.0", "01.1.0", "0.1.x", "0.1.0-", "0.1.0+", "0..1", "-1.0.0",
                          "0.1.0-a..b", "v0.1.0", "0.1.0 ", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SemVer::Parse(bad).ok());
  }
}

TEST(StartUrl, EmbeddedOrDevelopmentServer) {
  AppContext c;
  WindowSettings w;
  c.page = EmbeddedPage{};
  EXPECT_EQ(start_url(c, w), "kivo://localhost/index.html");
  c.page = DevServer{"http://localhost:1420/"};
  // The default window url "index.html" yields the server's base address itself.
  EXPECT_EQ(start_url(c, w), "http://localhost:1420/");
}

}  // namespace
}  // namespace desktop::platform::webview
