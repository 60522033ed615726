// KIVO's compiled-in application settings: the one application context the
// web-view host starts the program from (name, version, identifier, the
// window "main", where its page comes from, the icons, the sidecar, the host
// settings and the page's access rights).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "client/desktop/src/platform/webview/context.h"

namespace desktop::settings {

inline constexpr std::string_view kProductName = "KIVO";
// The project's version, set once in the top CMakeLists.txt.
inline constexpr std::string_view kVersion = KIVO_VERSION;
// Names the per-user folders, the web view's profile (and with it the
// page's local storage) among them: a new value starts the page afresh.
inline constexpr std::string_view kIdentifier = "io.kivo.voicechat.client";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";
// The one program the child-process facility may start.
inline constexpr std::string_view kSidecar = "binaries/kivo-bridge";

// The page's compiled-in files (generated from the page build's output).
platform::webview::EmbeddedFiles page_files();
// The window's default icon, 32 x 32 RGBA (generated from icons/32x32.rgba).
std::span<const std::uint8_t> window_icon_pixels();

// The application context with the values above and `page` as the
// compiled-in page. A development build (KIVO_DEV_PAGE) loads kDevServerUrl
// instead. The page gets rights only in the window "main" and only as
// long as that window shows our own page: the host's core facilities
// ("core:default": application information and events), the URL opener
// ("opener:default", for "mailto:*", "tel:*", "http://*" and "https://*"
// URLs) and execution of exactly the sidecar kSidecar. Always succeeds with
// these values.
platform::webview::AppContext build_app_context(platform::webview::EmbeddedFiles page);

}  // namespace desktop::settings
