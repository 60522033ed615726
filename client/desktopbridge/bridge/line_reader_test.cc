/*
 * Tests LineReader through real pipes fed by a writer thread, covering line splitting, the exact
 * length limit, buffer moves and growth, and read errors.
 */
#include "client/desktopbridge/bridge/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/desktopbridge/bridge/internal/test_pipe.h"

namespace desktopbridge::bridge {
namespace {

// Copies each line out before the next call, since the view Next gives is overwritten by that
// call.
std::vector<std::string> ReadAll(int fd) {
  LineReader reader(fd);
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.Next(&line)) lines.emplace_back(line);
  EXPECT_FALSE(reader.Next(&line));  // the end is for good
  return lines;
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsLinesAndDropsOneCarriageReturn) {
  const struct {
    std::string input;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},  // the last line needs no line feed
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\r", {"a", "b"}},
      {"\r\n", {""}},
      {"\r", {""}},
      {"\n\n", {"", ""}},
      {"a\rb\n", {"a\rb"}},
      {"a\r\r\n", {"a\r"}},
      {"  \n", {"  "}},
      {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    // Writing one byte at a time lets a read end after any byte, including between a carriage
    // return and its line feed.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{65536}}) {
      SCOPED_TRACE(testing::PrintToString(c.input) + " chunk " + std::to_string(chunk));
      internal::feedingPipe in(c.input, chunk);
      EXPECT_EQ(ReadAll(in.read_fd()), c.lines);
    }
  }
}

TEST(LineReader, LongestLineFitsWithItsLineFeed) {
  // kMaxBuffer - 1 bytes plus the line feed fill the largest buffer exactly.
  const std::string longest(LineReader::kMaxBuffer - 1, 'x');
  {
    internal::feedingPipe in(longest + "\nnext\n");
    EXPECT_EQ(ReadAll(in.read_fd()), (Lines{longest, "next"}));
  }
  {
    internal::feedingPipe in(longest);
    EXPECT_EQ(ReadAll(in.read_fd()), Lines{longest});
  }
  {
    // the carriage return counts towards the limit too
    internal::feedingPipe in(longest.substr(1) + "\r\n");
    EXPECT_EQ(ReadAll(in.read_fd()), Lines{longest.substr(1)});
  }
}

TEST(LineReader, OverLongLineEndsTheInput) {
  const std::string tooLong(LineReader::kMaxBuffer, 'x');
  for (const std::string& input :
       {"first\n" + tooLong + "\nnever\n", "first\n" + tooLong, "first\n" + tooLong + "\r\n"}) {
    internal::feedingPipe in(input);
    EXPECT_EQ(ReadAll(in.read_fd()), Lines{"first"});
    // The reader stops early, leaving the writer blocked on a full pipe; closing the read end
    // makes its write fail, so the destructor's join returns.
    in.CloseRead();
  }
}

TEST(LineReader, ManyLinesAcrossBufferMovesAndGrowth) {
  std::string input;
  Lines want;
  // The entry at i == 2500 needs 300001 bytes with its line feed, more than 262144, so the buffer
  // must reach 524288.
  for (int i = 0; i < 5000; ++i) {
    // line 2500 makes the buffer grow in the middle of the stream
    std::string line(i == 2500 ? 300000 : static_cast<std::size_t>(i * 37 % 301),
                     static_cast<char>('a' + i % 26));
    input += line + (i % 3 ? "\n" : "\r\n");
    want.push_back(std::move(line));
  }
  // A chunk of 4093 is not a power of two, so writes end at offsets that drift against the
  // buffer's size.
  for (std::size_t chunk : {std::size_t{4093}, std::size_t{65536}}) {
    internal::feedingPipe in(input, chunk);
    EXPECT_EQ(ReadAll(in.read_fd()), want);
  }
}

TEST(LineReader, ReadErrorEndsTheInput) {
  // Reading a directory descriptor fails, and the reader must report no lines rather than loop.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(ReadAll(dir), Lines{});  // EISDIR
  ::close(dir);
  EXPECT_EQ(ReadAll(-1), Lines{});  // EBADF
}

}  // namespace
}  // namespace desktopbridge::bridge
