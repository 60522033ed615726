/*
 * Serves the compiled-in page files. It maps request paths to stored entries, picks a content type
 * from the file name's extension, and expands a stored Brotli stream into a string of exactly the
 * recorded size. find_file picks the entry and expand then checks and unpacks its bytes.
 */
#include "client/desktop/src/platform/webview/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace desktop::platform::webview {
namespace {

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

// The table is scanned in order and the first matching suffix wins. Every extension must be
// written in lower case, because the comparison lowers only the text side.
constexpr TypeByExtension kTypes[] = {
    {".html", "text/html"},      {".htm", "text/html"},          {".js", "text/javascript"},
    {".mjs", "text/javascript"}, {".css", "text/css"},           {".json", "application/json"},
    {".map", "application/json"}, {".svg", "image/svg+xml"},     {".png", "image/png"},
    {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
    {".webp", "image/webp"},     {".ico", "image/x-icon"},       {".woff", "font/woff"},
    {".woff2", "font/woff2"},    {".ttf", "font/ttf"},           {".txt", "text/plain"},
    {".wasm", "application/wasm"},
};

bool ends_with_case_blind(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  // Each character of the text's tail is lowered before it is compared, so "/A.CSS" matches
  // ".css".
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(b)) == a; });
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  for (const TypeByExtension& t : kTypes) {
    if (ends_with_case_blind(path, t.extension)) return t.type;
  }
  // Paths without a known final extension, such as "/noext" or "/x.js.bak", land here.
  return "application/octet-stream";
}

const EmbeddedFile* find_file(EmbeddedFiles files, std::string_view path) {
  // Only the empty path and "/" stand for the index; a directory path such as "/dir/" is looked up
  // as it is and finds nothing.
  if (path.empty() || path == "/") path = "/index.html";
  for (const EmbeddedFile& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

Result<std::string> expand(const EmbeddedFile& file) {
  // The buffer is allocated at the recorded size before decoding, and decoded starts as its
  // capacity.
  std::string out(file.size, '\0');
  std::size_t decoded = file.size;
  // the buffer is exactly the promised size, so a stream that would expand
  // further fails here instead of growing
  BrotliDecoderResult r = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &decoded,
                                                  reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return Fail(std::string(kErrCorruptFile));
  // A stream that ends early still decodes successfully but leaves decoded below size. For
  // example, 1000 bytes against a promised 1001 is refused here.
  if (decoded != file.size) return Fail(std::string(kErrCorruptFile));
  return out;
}

}  // namespace desktop::platform::webview
