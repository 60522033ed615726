/*
 * Pins the exact bytes of encoded replies and events, including omitted members and text escaping.
 * It also runs LineWriter against a live pipe and against failing descriptors.
 */
#include "client/desktopbridge/bridge/output.h"

#include <gtest/gtest.h>

#include <string>

#include "client/desktopbridge/bridge/internal/test_pipe.h"

namespace desktopbridge::bridge {
namespace {

response Response(std::int64_t id, bool ok, std::string data = "", std::string error = "") {
  response r;
  r.ID = id;
  r.OK = ok;
  r.Data = std::move(data);
  r.Error = std::move(error);
  return r;
}

TEST(EncodeResponse, MemberOrderAndOmissions) {
  // Rows cover all defaults, an error with empty data, data "0" that is still written, INT64_MIN
  // in full, and JSON text in data, which is carried as an escaped string and not nested.
  const struct {
    response r;
    std::string line;
  } cases[] = {
      {response(), "{\"type\":\"response\",\"id\":0,\"ok\":false}\n"},
      {Response(0, false, "", "unknown command: "),
       "{\"type\":\"response\",\"id\":0,\"ok\":false,\"error\":\"unknown command: \"}\n"},
      {Response(7, true, "0"), "{\"type\":\"response\",\"id\":7,\"ok\":true,\"data\":\"0\"}\n"},
      {Response(INT64_MIN, true, "d", "e"),
       "{\"type\":\"response\",\"id\":-9223372036854775808,\"ok\":true,"
       "\"data\":\"d\",\"error\":\"e\"}\n"},
      {Response(1, true, R"([{"ID":0,"Name":"Root","Links":null}])"),
       "{\"type\":\"response\",\"id\":1,\"ok\":true,"
       "\"data\":\"[{\\\"ID\\\":0,\\\"Name\\\":\\\"Root\\\",\\\"Links\\\":null}]\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeResponse(c.r), c.line);
}

// set is a plain function pointer, so the cases pass lambdas without captures, which convert to
// it.
pushEvent Event(std::string_view kind, void (*set)(pushEvent*) = nullptr) {
  pushEvent e;
  e.Event = std::string(kind);
  if (set) set(&e);
  return e;
}

TEST(EncodeEvent, MemberOrderAndOmissions) {
  // The last row sets every member up to maxBandwidth to a non-zero or true value and expects them
  // all in declaration order; later members stay unset and absent.
  const struct {
    pushEvent e;
    std::string line;
  } cases[] = {
      {Event("state_change"), "{\"type\":\"event\",\"event\":\"state_change\"}\n"},
      {Event("state_change", [](pushEvent* e) { e->State = 3; }),
       "{\"type\":\"event\",\"event\":\"state_change\",\"state\":3}\n"},
      {Event("voice_packet"), "{\"type\":\"event\",\"event\":\"voice_packet\"}\n"},
      {Event("text_message", [](pushEvent* e) { e->Message = "hi"; }),
       "{\"type\":\"event\",\"event\":\"text_message\",\"message\":\"hi\"}\n"},
      {Event("all",
             [](pushEvent* e) {
               // The commas are the comma operator, so each line is one statement of plain
               // assignments.
               e->State = -1, e->Data = "d", e->Session = 4294967295, e->Sequence = -2;
               e->Message = "m", e->PhotoID = "p", e->SenderName = "s", e->URL = "u";
               e->IsPrivate = true, e->MaxBandwidth = 56000;
             }),
       "{\"type\":\"event\",\"event\":\"all\",\"state\":-1,\"data\":\"d\",\"session\":4294967295,"
       "\"sequence\":-2,\"message\":\"m\",\"photoId\":\"p\",\"senderName\":\"s\",\"url\":\"u\","
       "\"isPrivate\":true,\"maxBandwidth\":56000}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeEvent(c.e), c.line);
}

// The escaping as it lands in a line; one row per rule.
TEST(EncodeEvent, EscapesTexts) {
  const struct {
    std::string text, json;
  } cases[] = {
      {"plain / text", R"("plain / text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xA7", "\"\\u2028|\\u2029|\xE2\x80\xA7\""},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xA4", "\"caf\xC3\xA9 \xF0\x9F\x8E\xA4\""},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    pushEvent e = Event("error");
    e.Message = c.text;
    EXPECT_EQ(EncodeEvent(e),
              "{\"type\":\"event\",\"event\":\"error\",\"message\":" + c.json + "}\n");
  }
}

TEST(LineWriter, WritesLinesWholeThroughAPipe) {
  // The pipe is drained on another thread, so the 3 MiB write keeps progressing through short
  // writes instead of blocking.
  internal::capturedPipe pipe;
  const LineWriter out(pipe.write_fd());
  // larger than the pipe's buffer, so the write comes back short
  const std::string big(3 << 20, 'x');
  out.WriteLine("a\n");
  out.WriteLine(big);
  out.WriteLine("");
  out.WriteLine("b\n");
  EXPECT_EQ(pipe.Finish(), "a\n" + big + "b\n");
}

TEST(LineWriter, IgnoresFailures) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // SIGPIPE is ignored so writing to a pipe with no reader returns EPIPE instead of ending the
  // process; the test passes if both calls just return.
  internal::ignoreSIGPIPE();
  ::close(fds[0]);
  LineWriter(fds[1]).WriteLine("lost\n");  // EPIPE
  ::close(fds[1]);
  LineWriter(fds[1]).WriteLine("lost\n");  // EBADF
}

}  // namespace
}  // namespace desktopbridge::bridge
