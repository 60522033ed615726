#include "client/desktop/settings/settings.h"

#include <cstdio>
#include <cstdlib>

namespace desktop::settings {
namespace {

namespace webview = platform::webview;

// The fixed texts always parse; a failure is a broken build.
template <class T>
T Must(platform::Result<T> result) {
  if (!result.ok()) {
    std::fprintf(stderr, "invalid compiled-in settings: %s\n", result.error().c_str());
    std::abort();
  }
  return std::move(result).value();
}

webview::Capability MainWindowRights() {
  webview::Capability c;
  c.identifier = "default";
  c.windows = {std::string(kMainWindow)};
  c.own_page_only = true;
  c.permissions = {"core:default", "opener:default", "shell:allow-execute"};
  c.urls = {"mailto:*", "tel:*", "http://*", "https://*"};
  c.programs = {webview::ProgramScope{std::string(kSidecar), true}};
  return c;
}

}  // namespace

webview::AppContext build_app_context(webview::EmbeddedFiles page) {
  webview::AppContext context;
  context.product_name = std::string(kProductName);
  context.version = Must(webview::SemVer::Parse(kVersion));
  context.identifier = std::string(kIdentifier);
  webview::WindowSettings window;
  window.label = std::string(kMainWindow);
  window.title = std::string(kProductName);
  window.width = 800;
  window.height = 600;
  context.windows = {window};
#ifdef KIVO_DEV_PAGE
  (void)page;
  context.page = webview::DevServer{std::string(kDevServerUrl)};
#else
  context.page = webview::EmbeddedPage{page};
#endif
  context.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                   "icons/icon.ico"};
  context.window_icon = webview::RgbaIcon{32, 32, window_icon_pixels()};
  context.external_programs = {std::string(kSidecar)};
  context.global_scripts = true;
  context.csp.clear();
  const std::vector<webview::PermissionSet> definitions = webview::standard_permission_sets();
  const webview::Capability rights[] = {MainWindowRights()};
  context.rights = Must(webview::AccessRights::Resolve(definitions, rights));
  return context;
}

}  // namespace desktop::settings
