/*
 * Table test of SequenceLength at each range's edges: the first and last valid bytes, overlong
 * forms, surrogates, values past U+10FFFF, cut-short input and missing continuation bytes.
 */
#include "client/common/utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::utf8 {
namespace {

TEST(SequenceLength, ValidAndInvalidLeads) {
  struct Case {
    std::string_view in;
    std::size_t want;
  };
  const Case cases[] = {
      {std::string_view("\x00", 1), 1},
      {"a\xFF", 1},
      {"\x7F", 1},
      {"\xC2\x80", 2},
      {"\xDF\xBF", 2},
      {"\xE0\xA0\x80", 3},
      {"\xED\x9F\xBF", 3},           // the last code point before the surrogates
      {"\xEF\xBF\xBF" "a", 3},
      {"\xF0\x90\x80\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},       // U+10FFFF
      {"\x80", 0},                   // continuation byte
      {"\xBF\x80", 0},
      {"\xC0\xAF", 0},               // overlong
      {"\xC1\xBF", 0},
      {"\xE0\x9F\xBF", 0},
      {"\xF0\x8F\xBF\xBF", 0},
      {"\xED\xA0\x80", 0},           // surrogate
      {"\xF4\x90\x80\x80", 0},       // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
      {"\xC3", 0},                   // cut short
      {"\xE2\x82", 0},
      {"\xF0\x9F\x8E", 0},
      {"\xC3" "a", 0},               // continuation missing
      {"\xE2\x82" "a", 0},
      {"\xF0\x9F\x8E" "a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(SequenceLength(c.in), c.want);
  }
}

}  // namespace
}  // namespace kivo::utf8
