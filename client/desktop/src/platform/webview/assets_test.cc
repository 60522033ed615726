/*
 * Tests content types by extension, exact path lookup with its "/" and "" aliases, and that expand
 * turns truncated, non-Brotli and mis-sized streams into kErrCorruptFile. Compress builds the test
 * streams with the Brotli encoder at quality 5.
 */
#include "client/desktop/src/platform/webview/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace desktop::platform::webview {
namespace {

std::vector<std::uint8_t> Compress(std::string_view text) {
  // The output buffer is sized to the encoder's upper bound plus a margin, and size is passed in
  // and out as its capacity.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  // The encoder reports in size how many bytes it wrote, so the vector is cut to exactly the
  // stream.
  out.resize(size);
  return out;
}

TEST(ContentType, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},         {"/assets/index-NUFig0K6.js", "text/javascript"},
      {"/assets/index-DZgH7y07.css", "text/css"}, {"/A.CSS", "text/css"},
      {"/icon.svg", "image/svg+xml"},       {"/x.woff2", "font/woff2"},
      {"/data.json", "application/json"},   {"/noext", "application/octet-stream"},
      {"/x.js.bak", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for(c.path), c.type);
  }
}

TEST(EmbeddedFiles, FindsByExactPathAndExpands) {
  const std::string html = "<!doctype html><title>KIVO</title>" + std::string(5000, 'x');
  auto packed = Compress(html);
  const EmbeddedFile files[] = {{"/index.html", "text/html", packed, html.size()}};
  for (const char* path : {"/", "", "/index.html"}) {
    SCOPED_TRACE(path);
    const EmbeddedFile* f = find_file(files, path);
    ASSERT_NE(f, nullptr);
    auto bytes = expand(*f);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes.value(), html);
  }
  // Each of these paths differs from the stored "/index.html" by a character, by case or by a dot
  // segment, and none of them is normalised.
  for (const char* path : {"/index.htm", "index.html", "/./index.html", "/../index.html", "/INDEX.HTML"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(find_file(files, path), nullptr);
  }
}

TEST(EmbeddedFiles, CorruptOrMisSizedStreamsFail) {
  const std::string text(1000, 'a');
  auto packed = Compress(text);
  auto truncated = packed;
  // Keeping only the first half of the stream makes it end before the data is complete.
  truncated.resize(truncated.size() / 2);
  std::vector<std::uint8_t> garbage = {1, 2, 3, 4, 5};
  const EmbeddedFile cases[] = {
      {"/a", "", truncated, text.size()},
      {"/b", "", garbage, text.size()},
      {"/c", "", packed, text.size() - 1},  // expands past the promised size
      {"/d", "", packed, text.size() + 1},  // expands short of it
  };
  for (const EmbeddedFile& f : cases) {
    SCOPED_TRACE(f.path);
    auto r = expand(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kErrCorruptFile);
  }
}

}  // namespace
}  // namespace desktop::platform::webview
