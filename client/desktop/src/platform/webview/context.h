// The application context: everything the web-view host needs to start an
// application, compiled into the program and kept unchanged for its life:
// package information, the windows and where their page comes from, the
// icons, the programs the child-process facility may start, the host
// settings and the access rights.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/desktop/src/platform/result.h"
#include "client/desktop/src/platform/webview/access.h"
#include "client/desktop/src/platform/webview/assets.h"

namespace desktop::platform::webview {

// A semantic version: MAJOR.MINOR.PATCH with an optional "-pre-release" and
// "+build" part.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  // Fails on anything but the grammar above: three decimal numbers without
  // leading zeros, then dot-separated [0-9A-Za-z-] identifiers.
  static Result<SemVer> Parse(std::string_view text);
  std::string ToString() const;
  bool operator==(const SemVer&) const = default;
};

// One window the host creates at start-up. Settings not listed are the
// host's defaults: resizable, decorated, shown at once, centred by the
// window manager.
struct WindowSettings {
  std::string label;
  std::string url = "index.html";  // relative to the page's base
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
};

// Release builds serve the compiled-in files from the host's own scheme; a
// development build loads a development server's address instead.
struct EmbeddedPage {
  EmbeddedFiles files;
};
struct DevServer {
  std::string url;  // "http://localhost:1420/"
};
using PageSource = std::variant<EmbeddedPage, DevServer>;

// An RGBA image, 8 bits per channel, rows top to bottom, no padding.
struct RgbaIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> pixels;  // width * height * 4 bytes
};

struct AppContext {
  std::string product_name;
  SemVer version;
  // Reverse-domain name; the per-user folders (the web view's profile with
  // the page's local storage among them) are named after it.
  std::string identifier;
  std::vector<WindowSettings> windows;
  PageSource page;
  // Icon files for the packaged application, in order of preference.
  std::vector<std::string> icons;
  RgbaIcon window_icon;
  // Programs the child-process facility may start ("binaries/kivo-bridge").
  std::vector<std::string> external_programs;
  // When on, the host adds its script objects for its core facilities, URL
  // opening and program execution (window.__KIVO_HOST__) to the page.
  bool global_scripts = false;
  // Content-security policy; empty: none.
  std::string csp;
  AccessRights rights;
};

// The origin the host serves embedded pages from.
inline constexpr std::string_view kEmbeddedOrigin = "kivo://localhost";

// The address a window of `context` loads first.
std::string start_url(const AppContext& context, const WindowSettings& window);

}  // namespace desktop::platform::webview
