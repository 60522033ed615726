#include "client/desktop/settings/settings.h"

#include <gtest/gtest.h>

namespace desktop::settings {
namespace {

namespace webview = platform::webview;

TEST(Settings, ApplicationAndWindow) {
  webview::AppContext c = build_app_context(page_files());
  EXPECT_EQ(c.product_name, "KIVO");
  EXPECT_EQ(c.version, (webview::SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(c.identifier.size(), 24u);
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].title, "KIVO");
  EXPECT_EQ(c.windows[0].url, "index.html");
  EXPECT_EQ(c.windows[0].width, 800);
  EXPECT_EQ(c.windows[0].height, 600);
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.window_icon.width, 32);
  EXPECT_EQ(c.window_icon.pixels.size(), 32u * 32u * 4u);
  EXPECT_EQ(c.external_programs, (std::vector<std::string>{"binaries/kivo-bridge"}));
  EXPECT_TRUE(c.global_scripts);
  EXPECT_TRUE(c.csp.empty());
}

TEST(Settings, CompiledInPageExpands) {
  webview::AppContext c = build_app_context(page_files());
  const auto* page = std::get_if<webview::EmbeddedPage>(&c.page);
  ASSERT_NE(page, nullptr);
  const webview::EmbeddedFile* index = webview::find_file(page->files, "/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html");
  auto html = webview::expand(*index);
  ASSERT_TRUE(html.ok());
  EXPECT_NE(html.value().find("<title>KIVO</title>"), std::string::npos);
  // every file the page names is there, with its type
  for (const webview::EmbeddedFile& f : page->files) {
    SCOPED_TRACE(std::string(f.path));
    EXPECT_TRUE(webview::expand(f).ok());
    if (f.path.ends_with(".js")) {
      EXPECT_EQ(f.content_type, "text/javascript");
    }
    if (f.path.ends_with(".css")) {
      EXPECT_EQ(f.content_type, "text/css");
    }
    if (f.path != "/index.html") {
      EXPECT_NE(html.value().find(std::string(f.path)), std::string::npos);
    }
  }
}

TEST(Settings, RightsHoldInMainOnItsOwnPageOnly) {
  webview::AppContext c = build_app_context(page_files());
  const webview::Caller main{"main", true};
  EXPECT_TRUE(c.rights.Allows({"core:event", "listen"}, main));
  EXPECT_TRUE(c.rights.Allows({"core:event", "unlisten"}, main));
  EXPECT_FALSE(c.rights.Allows({"core:event", "listen"}, {"main", false}));
  EXPECT_FALSE(c.rights.Allows({"core:event", "listen"}, {"other", true}));
  EXPECT_TRUE(c.rights.AllowsUrl("https://example.org", main));
  EXPECT_TRUE(c.rights.AllowsUrl("mailto:a@example.org", main));
  EXPECT_FALSE(c.rights.AllowsUrl("file:///etc/passwd", main));
  EXPECT_TRUE(c.rights.AllowsProgram("binaries/kivo-bridge", true, main));
  EXPECT_FALSE(c.rights.AllowsProgram("/bin/sh", false, main));
}

}  // namespace
}  // namespace desktop::settings
