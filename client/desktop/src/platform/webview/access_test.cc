/*
 * Tests the access rules through one capability shaped like the program's own grant. It checks
 * which host operations, URLs and programs are admitted for window "main" on its own page and
 * refused elsewhere. It also checks that an unknown permission name fails resolution with its
 * exact message, and how wildcard patterns treat case and an embedded NUL byte.
 */
#include "client/desktop/src/platform/webview/access.h"

#include <gtest/gtest.h>

namespace desktop::platform::webview {
namespace {

// The shape of the program's own grant: core facilities, the URL opener for
// four URL kinds and one sidecar, in window "main" on its own page.
AccessRights MainRights() {
  Capability c;
  c.identifier = "default";
  c.windows = {"main"};
  c.permissions = {"core:default", "opener:default", "shell:allow-execute"};
  c.urls = {"mailto:*", "tel:*", "http://*", "https://*"};
  // The entry's flag is true, so the same name asked for without the sidecar flag must be refused.
  c.programs = {{"binaries/kivo-bridge", true}};
  auto sets = standard_permission_sets();
  auto r = AccessRights::Resolve(sets, std::span(&c, 1));
  // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions that return
  // void.
  EXPECT_TRUE(r.ok());
  return r.value();
}

const Caller kMain{"main", true};

TEST(AccessRights, GrantsOperationsOnlyInMainOnItsOwnPage) {
  AccessRights rights = MainRights();
  struct Case {
    Operation op;
    Caller caller;
    bool allowed;
  } cases[] = {
      {{"core:event", "listen"}, kMain, true},
      {{"core:event", "unlisten"}, kMain, true},
      {{"core:event", "emit"}, kMain, true},
      {{"core:event", "emit_to"}, kMain, true},
      {{"core:app", "version"}, kMain, true},
      {{"core:event", "listen"}, {"main", false}, false},
      {{"core:event", "listen"}, {"other", true}, false},
      {{"core:event", "listen"}, {"main2", true}, false},
      {{"core:event", "listen"}, {"", true}, false},
      {{"core:window", "close"}, kMain, false},
      {{"opener", "reveal_item_in_dir"}, kMain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op.facility + "|" + c.op.name + " in " + std::string(c.caller.window));
    EXPECT_EQ(rights.Allows(c.op, c.caller), c.allowed);
  }
}

TEST(AccessRights, OpensOnlyTheFourUrlKinds) {
  AccessRights rights = MainRights();
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.org/a?b#c", true},
      {"http://example.org", true},
      {"HTTPS://example.org", true},
      {"mailto:someone@example.org", true},
      {"tel:+491234", true},
      {"file:///etc/passwd", false},
      {"FILE:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"kivo://localhost/index.html", false},
      {"ftp://example.org", false},
      {"https:example.org", false},
      {" https://example.org", false},
      {"", false},
      {"//example.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(rights.AllowsUrl(c.url, kMain), c.allowed);
  }
  // URL scopes still need the capability's window and page rules: the right window on another
  // page, or another window, is refused.
  EXPECT_FALSE(rights.AllowsUrl("https://example.org", {"main", false}));
  EXPECT_FALSE(rights.AllowsUrl("https://example.org", {"other", true}));
}

TEST(AccessRights, ExecutesOnlyTheDeclaredSidecar) {
  AccessRights rights = MainRights();
  EXPECT_TRUE(rights.AllowsProgram("binaries/kivo-bridge", true, kMain));
  EXPECT_FALSE(rights.AllowsProgram("binaries/kivo-bridge", false, kMain));
  EXPECT_FALSE(rights.AllowsProgram("kivo-bridge", true, kMain));
  EXPECT_FALSE(rights.AllowsProgram("/bin/sh", false, kMain));
  // Program names are compared as plain strings, so a ".." segment is never resolved into the
  // declared name.
  EXPECT_FALSE(rights.AllowsProgram("binaries/../kivo-bridge", true, kMain));
  EXPECT_FALSE(rights.AllowsProgram("binaries/kivo-bridge", true, {"main", false}));
}

TEST(AccessRights, UnknownPermissionNameFails) {
  Capability c;
  c.windows = {"main"};
  c.permissions = {"core:tray:default"};
  auto sets = standard_permission_sets();
  auto r = AccessRights::Resolve(sets, std::span(&c, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "host: unknown permission core:tray:default");
}

TEST(AccessRights, WindowPatternsAreWildcards) {
  EXPECT_TRUE(matches_pattern("main", "main"));
  EXPECT_FALSE(matches_pattern("main", "Main"));
  EXPECT_TRUE(matches_pattern("m*", "main"));
  // A six-byte view holding a NUL is rejected outright; passed through as is, fnmatch would have
  // stopped at the NUL and seen only "main".
  EXPECT_FALSE(matches_pattern("main", std::string_view("main\0x", 6)));
}

}  // namespace
}  // namespace desktop::platform::webview
