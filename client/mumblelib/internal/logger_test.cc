/*
 * Tests the quoting rule case by case, the exact line layout from a fixed broken-down time, and
 * that Logger stamps the time from its clock and passes each finished line to its sink.
 */
#include "client/mumblelib/internal/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace mumblelib::internal {
namespace {

TEST(Logger, QuotingRule) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"EOF", "EOF"},
      {"a\\b", "a\\b"},  // a backslash alone needs no quotes
      {"127.0.0.1:64738", "127.0.0.1:64738"},
      {"[::1]:5", "[::1]:5"},
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},  // printable UTF-8 stays as it is
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nfeed\t\\", "\"line\\nfeed\\t\\\\\""},
      {"bell\a\x01\x7f", "\"bell\\a\\x01\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"nbsp\xc2\xa0", "\"nbsp\\u00a0\""},
      {"ls\xe2\x80\xa8", "\"ls\\u2028\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendValue(&out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Logger, LineFormat) {
  std::tm t{};
  // tm_year 124 and tm_mon 0 must print as 2024 and 01, checking both offsets.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  // Num values appear raw; the err text holds blanks so it is quoted, while the bracketed address
  // has none and stays bare.
  Attr attrs[] = {Num("type", 5), Num("len", 0), Text("err", "tls: read timed out"),
                  Text("server", "[::1]:64738")};
  EXPECT_EQ(FormatLine(t, "WARN", "[MUMBLELIB] x", attrs),
            "2024/01/02 03:04:05 WARN [MUMBLELIB] x type=5 len=0 err=\"tls: read timed out\" "
            "server=[::1]:64738\n");
  EXPECT_EQ(FormatLine(t, "INFO", "[MUMBLELIB] y", {}), "2024/01/02 03:04:05 INFO [MUMBLELIB] y\n");
}

TEST(Logger, StampsLocalTimeAndHandsWholeLinesToTheSink) {
  // Forcing UTC makes the local-time stamp independent of the machine's zone.
  setenv("TZ", "UTC", 1);
  tzset();
  std::vector<std::string> lines;
  // 2001-09-09 01:46:40 UTC
  Logger log([] { return std::chrono::system_clock::from_time_t(1000000000); },
             [&](std::string_view line) { lines.emplace_back(line); });
  log.Info("[MUMBLELIB] ServerSync", {Num("session", 3), Num("max_bandwidth", 72000)});
  log.Warn("[MUMBLELIB] handle error", {Err("err", mumble::Error::New("wire: invalid tag"))});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2001/09/09 01:46:40 INFO [MUMBLELIB] ServerSync session=3 max_bandwidth=72000\n");
  EXPECT_EQ(lines[1], "2001/09/09 01:46:40 WARN [MUMBLELIB] handle error err=\"wire: invalid tag\"\n");
}

}  // namespace
}  // namespace mumblelib::internal
