// The page's files as the build stores them in the program: each one
// Brotli-compressed, with its request path and content type, expanded only
// when the web view asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/desktop/src/platform/result.h"

namespace desktop::platform::webview {

// One stored file. The generated sources made by embed_tool hold arrays of
// these in static storage.
struct EmbeddedFile {
  std::string_view path;                 // the request path: "/index.html"
  std::string_view content_type;         // "text/html"
  std::span<const std::uint8_t> brotli;  // the file's bytes, compressed
  std::size_t size;                      // the file's size once expanded
};

using EmbeddedFiles = std::span<const EmbeddedFile>;

// The content type served for a file name, by its extension, case-blind:
// "text/html", "text/javascript" (also for .mjs), "text/css",
// "application/json", "image/svg+xml", "image/png", "image/x-icon",
// "font/woff2", ...; an unknown extension gives "application/octet-stream".
std::string_view content_type_for(std::string_view path);

// The file that answers request path `path`: "/" and "" ask for
// "/index.html", anything else must match a stored path exactly (no
// normalisation, so "/../x" or "/a/./b" find nothing). Null when none does.
const EmbeddedFile* find_file(EmbeddedFiles files, std::string_view path);

// The file's bytes. Fails with kErrCorruptFile when the stored bytes
// are not a Brotli stream that expands to exactly `size` bytes.
Result<std::string> expand(const EmbeddedFile& file);

inline constexpr std::string_view kErrCorruptFile = "host: embedded file is corrupt";

}  // namespace desktop::platform::webview
