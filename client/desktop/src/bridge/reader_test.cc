/*
 * Drives handle_child_event, sidecar_reader, emit_page_event and parse_list_data against a
 * TestHost whose recording sink keeps every page event, both parsed and as sent. Feed pushes one
 * ChildEvent through handle_child_event with free functions that append voice packets and
 * bandwidth limits to global vectors. File registers a reply slot in the bridge's pending map, so
 * a test can see which reply completes it. Each test gets a fresh fixture, so the page starts
 * empty, while the globals are cleared in the constructor or per case.
 */
#include "client/desktop/src/bridge/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "client/desktop/src/bridge/bridge.h"
#include "client/desktop/src/bridge/testing/test_host.h"

namespace desktop::bridge {
namespace {

using testing::Json;
using Kind = platform::ChildEvent::Kind;

// One packet as a sink received it; the defaulted equality lets whole vectors of them be compared
// in one expectation.
struct Voice {
  std::int64_t session;
  std::int64_t sequence;
  std::vector<std::uint8_t> data;
  bool operator==(const Voice&) const = default;
};

// The sinks are handed over as free functions, so what they receive is recorded in globals;
// g_last_voice is cleared only by the test that uses it.
std::vector<Voice> g_voice;
std::vector<Voice> g_last_voice;
std::vector<std::int64_t> g_bandwidth;

void record_voice(const platform::AppHandle&, std::int64_t session, std::int64_t sequence,
                  std::span<const std::uint8_t> data) {
  g_voice.push_back({session, sequence, {data.begin(), data.end()}});
}
void record_last_voice(const platform::AppHandle&, std::int64_t session, std::int64_t sequence,
                       std::span<const std::uint8_t> data) {
  g_last_voice.push_back({session, sequence, {data.begin(), data.end()}});
}
void record_bandwidth(const platform::AppHandle&, std::int64_t max_bandwidth) { g_bandwidth.push_back(max_bandwidth); }

class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() : host_(dir_.path()) {
    g_voice.clear();
    g_bandwidth.clear();
  }

  // No last-voice sink is passed, so packets marked "last" go to record_voice; the result is false
  // only for the end of the process.
  bool Feed(Kind kind, std::string text) {
    return handle_child_event(host_.app(), platform::ChildEvent{kind, std::move(text)}, &record_voice,
                              &record_bandwidth);
  }
  // Files a reply slot under `id` as a waiting request would.
  platform::ThreadQueue<Json>::Receiver File(std::uint64_t id) {
    auto [slot, reply] = platform::ThreadQueue<Json>::Make();
    std::lock_guard lock(host_.bridge().pending.mu);
    host_.bridge().pending.slots.emplace(id, std::move(slot));
    return std::move(reply);
  }
  // Only events sent under kPageEvent are here; the recording sink counts other names apart.
  std::vector<Json> Page() const { return host_.events().Events(); }

  // dir_ must stay declared before host_: members are built in declaration order and host_ is
  // built from dir_.path().
  testing::ProgramDir dir_;
  testing::TestHost host_;
};

// Empty and white-space-only lines vanish, CR LF is trimmed, a stray 0xFF becomes the three bytes
// of U+FFFD, and anything but an object with "type" exactly "event" or "response" is dropped. That
// includes trailing text, a truncated object, bytes after an embedded NUL (33 = 28 bytes of
// object, the NUL and four more), a leading prefix and 600 levels of nesting.
TEST_F(ReaderTest, OutputLinesAreDecodedTrimmedParsedAndRoutedByType) {
  struct Case {
    std::string line;
    std::optional<Json> page;  // what the page receives, if anything
  } cases[] = {
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"\xE2\x80\xA8\xC2\xA0\n", std::nullopt},
      {R"({"type":"event","event":"state_change","state":3})" "\r\n",
       Json{{"type", "event"}, {"event", "state_change"}, {"state", 3}}},
      {"{\"type\":\"event\",\"event\":\"text_message\",\"message\":\"a\xFF" "b\"}\n",
       Json{{"type", "event"}, {"event", "text_message"}, {"message", "a\xEF\xBF\xBD" "b"}}},
      {"\xE3\x80\x80{\"type\":\"event\",\"event\":\"error\"}\xE2\x80\x89",
       Json{{"type", "event"}, {"event", "error"}}},
      {R"({"type":"event","event":"future_kind","x":[1,{"y":null}]})",
       Json{{"type", "event"}, {"event", "future_kind"}, {"x", {1, {{"y", nullptr}}}}}},
      {"[1,2]\n", std::nullopt},
      {"5\n", std::nullopt},
      {"\"event\"\n", std::nullopt},
      {"null\n", std::nullopt},
      {R"({"event":"state_change"})", std::nullopt},
      {R"({"type":7,"event":"state_change"})", std::nullopt},
      {R"({"type":"Event","event":"state_change"})", std::nullopt},
      {R"({"type":"event","event":"x"} trailing)", std::nullopt},
      {R"({"type":"event","event":"x")", std::nullopt},
      {"not json at all", std::nullopt},
      {std::string("{\"type\":\"event\",\"event\":\"x\"}\0tail", 33), std::nullopt},
      {"\xEF\xBB\xBF{\"type\":\"event\",\"event\":\"x\"}", std::nullopt},
      {"{\"type\":\"event\",\"event\":\"x\",\"deep\":" + std::string(600, '[') + std::string(600, ']') + "}",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t before = Page().size();
    EXPECT_TRUE(Feed(Kind::kStdout, c.line));
    std::vector<Json> page = Page();
    // The page grows by exactly one event when the case expects a value, and by none otherwise.
    ASSERT_EQ(page.size(), before + (c.page ? 1 : 0));
    if (c.page) {
      EXPECT_EQ(page.back(), *c.page);
    }
  }
  // None of these lines is a voice_packet, so the voice sink must stay untouched.
  EXPECT_TRUE(g_voice.empty());
}

TEST_F(ReaderTest, PageEventsAreCompactWithSortedMembers) {
  // The spaces and the member order here are both meant to be undone on the way out.
  Feed(Kind::kStdout, R"({ "type" : "event", "session": 2, "event": "voice_packet", "sequence": 9, "data": "AQID" })");
  Feed(Kind::kStderr, "oops\n");
  Feed(Kind::kError, "could not read child output: Bad file descriptor");
  std::vector<std::string> texts = host_.events().Texts();
  ASSERT_EQ(texts.size(), 3u);
  // Members come out in byte order: "data" < "event" < "sequence" < "session" < "type", with no
  // spaces.
  EXPECT_EQ(texts[0], R"({"data":"AQID","event":"voice_packet","sequence":9,"session":2,"type":"event"})");
  // The line feed of the error output is kept, escaped as \n inside the JSON string.
  EXPECT_EQ(texts[1], R"({"event":"bridge_stderr","message":"oops\n"})");
  EXPECT_EQ(texts[2], R"({"event":"bridge_error","message":"could not read child output: Bad file descriptor"})");
}

// Every case reaches the page as parsed. "AQID" decodes to the bytes 1, 2, 3. An id of
// 9223372036854775808 is one past INT64_MAX, and 5.0 and 1e2 are JSON floats: each of these falls
// back to 0, as a string does. A packet reaches the voice sink only when "data" is padded base64
// with zero trailing bits and no stray characters.
TEST_F(ReaderTest, VoicePacketsWithValidBase64ReachTheVoiceEngineAndAllReachThePage) {
  const std::vector<std::uint8_t> k123 = {1, 2, 3};
  struct Case {
    std::string members;
    std::optional<Voice> voice;
  } cases[] = {
      {R"("session":3,"data":"AQID","sequence":41)", Voice{3, 41, k123}},
      {R"("session":3,"data":"AQID")", Voice{3, 0, k123}},                       // no sequence
      {R"("session":3,"data":"","sequence":5)", Voice{3, 5, {}}},                // empty frame
      {R"("session":3,"data":"AQID","sequence":-7)", Voice{3, -7, k123}},
      {R"("session":3,"data":"AQID","sequence":9223372036854775807)", Voice{3, 9223372036854775807, k123}},
      {R"("session":3,"data":"AQID","sequence":9223372036854775808)", Voice{3, 0, k123}},  // past i64
      {R"("session":3,"data":"AQID","sequence":-9223372036854775808)", Voice{3, INT64_MIN, k123}},
      {R"("session":3,"data":"AQID","sequence":5.0)", Voice{3, 0, k123}},
      {R"("session":3,"data":"AQID","sequence":1e2)", Voice{3, 0, k123}},
      {R"("session":3,"data":"AQID","sequence":"5")", Voice{3, 0, k123}},
      {R"("data":"AQID","sequence":5)", Voice{0, 5, k123}},                      // no session
      {R"("session":4294967295,"data":"AQID","sequence":5)", Voice{4294967295, 5, k123}},
      {R"("session":-2,"data":"AQID","sequence":5)", Voice{-2, 5, k123}},
      {R"("session":9223372036854775808,"data":"AQID","sequence":5)", Voice{0, 5, k123}},  // past i64
      {R"("session":3.5,"data":"AQID","sequence":5)", Voice{0, 5, k123}},
      {R"("session":"3","data":"AQID","sequence":5)", Voice{0, 5, k123}},
      {R"("session":3,"data":"AQI","sequence":5)", std::nullopt},            // padding missing
      {R"("session":3,"data":"AQJ=","sequence":5)", std::nullopt},           // trailing bits set
      {R"("session":3,"data":"AQ ID","sequence":5)", std::nullopt},          // stray character
      {R"("session":3,"data":[1,2,3],"sequence":5)", std::nullopt},          // not a string
      {R"("session":3,"sequence":5)", std::nullopt},                         // no data
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    g_voice.clear();
    const std::size_t before = Page().size();
    // Each case's members are spliced into one voice_packet object, and a line feed is added for
    // the reader to trim.
    const std::string line = R"({"type":"event","event":"voice_packet",)" + c.members + "}\n";
    Feed(Kind::kStdout, line);
    ASSERT_EQ(Page().size(), before + 1);
    EXPECT_EQ(Page().back(), Json::parse(line));
    if (c.voice) {
      ASSERT_EQ(g_voice.size(), 1u);
      EXPECT_EQ(g_voice[0], *c.voice);
    } else {
      EXPECT_TRUE(g_voice.empty());
    }
  }
  // base64 in "data" of another kind of event is not voice
  g_voice.clear();
  // The base64 check applies only to voice_packet events; the same "data" on users_update produces
  // no packet.
  Feed(Kind::kStdout, R"({"type":"event","event":"users_update","data":"AQID"})");
  EXPECT_TRUE(g_voice.empty());
}

// Only a "last" that is JSON true sends the packet to the sink of burst ends;
// without that sink it goes to the voice sink like any other.
TEST_F(ReaderTest, APacketMarkedLastGoesToItsOwnSink) {
  // Each "last" value is tried with and without the last-voice sink.
  const std::vector<std::uint8_t> k123 = {1, 2, 3};
  const struct {
    const char* last;  // the member's value, or none
    bool to_last;
  } cases[] = {
      {"true", true}, {nullptr, false}, {"false", false}, {R"("true")", false}, {"1", false}, {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last ? c.last : "(none)");
    std::string line = R"({"type":"event","event":"voice_packet","session":3,"data":"AQID","sequence":41)";
    if (c.last) line += std::string(R"(,"last":)") + c.last;
    line += "}\n";
    for (bool with_sink : {true, false}) {
      g_voice.clear();
      g_last_voice.clear();
      const std::size_t before = Page().size();
      handle_child_event(host_.app(), platform::ChildEvent{Kind::kStdout, line}, &record_voice, &record_bandwidth,
                         with_sink ? &record_last_voice : nullptr);
      ASSERT_EQ(Page().size(), before + 1);
      EXPECT_EQ(Page().back(), Json::parse(line));
      const std::vector<Voice> one = {{3, 41, k123}}, none;
      // Only JSON true with that sink present diverts the packet; the string "true", 1, null and
      // false all go to record_voice.
      const bool to_last = c.to_last && with_sink;
      EXPECT_EQ(g_last_voice, to_last ? one : none);
      EXPECT_EQ(g_voice, to_last ? none : one);
    }
  }
}

// A limit that is not a positive integer in range is no limit.
TEST_F(ReaderTest, VoiceLimitsReachTheVoiceEngineAndThePage) {
  // 4294967295 is accepted because it fits in signed 64 bits. -5, 56000.5, "56000" and 2^63 each
  // give 0, and so does a missing member, so every case makes exactly one call.
  const struct {
    std::string members;
    std::int64_t limit;
  } cases[] = {
      {R"("maxBandwidth":56000)", 56000},
      {R"("maxBandwidth":4294967295)", 4294967295},
      {"", 0},
      {R"("maxBandwidth":-5)", 0},
      {R"("maxBandwidth":56000.5)", 0},
      {R"("maxBandwidth":"56000")", 0},
      {R"("maxBandwidth":9223372036854775808)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    g_bandwidth.clear();
    const std::string line =
        R"({"type":"event","event":"max_bandwidth")" + (c.members.empty() ? "" : "," + c.members) + "}";
    Feed(Kind::kStdout, line);
    EXPECT_EQ(g_bandwidth, std::vector<std::int64_t>{c.limit});
    EXPECT_EQ(Page().back(), Json::parse(line));
  }
  g_bandwidth.clear();
  // A maxBandwidth member on any other event is ignored.
  Feed(Kind::kStdout, R"({"type":"event","event":"state_change","maxBandwidth":56000})");
  EXPECT_TRUE(g_bandwidth.empty()) << "only its own event states a limit";
}

// Slots are filed for ids 3 and 0. A float id, a negative id, a string id, a missing id, 2^64,
// null and the unfiled 99 each leave slot 3 empty and both filings in place.
TEST_F(ReaderTest, RepliesCompleteTheSlotOfANonNegativeIntegerIdAndNeverReachThePage) {
  auto three = File(3);
  auto zero = File(0);
  for (const char* bad : {R"({"type":"response","id":3.0,"ok":true})", R"({"type":"response","id":-1,"ok":true})",
R"({"type":"response","id":"3","ok":true})",
                          R"({"type":"response","ok":true})", R"({"type":"response","id":18446744073709551616})",
                          R"({"type":"response","id":null})", R"({"type":"response","id":99,"ok":true})"}) {
    SCOPED_TRACE(bad);
    Feed(Kind::kStdout, bad);
  }
  EXPECT_EQ(three.Size(), 0u);
  EXPECT_EQ(host_.pending_count(), 2u);

  // The reply object arrives whole, with its extra members and without its line feed, and its
  // filing is removed.
  Feed(Kind::kStdout, R"({"type":"response","id":3,"ok":false,"error":"boom","extra":[1]})" "\n");
  ASSERT_EQ(three.Size(), 1u);
  EXPECT_EQ(*three.Recv(), Json::parse(R"({"type":"response","id":3,"ok":false,"error":"boom","extra":[1]})"));
  Feed(Kind::kStdout, R"({"type":"response","id":0,"ok":true})");
  EXPECT_EQ(zero.Size(), 1u);
  EXPECT_EQ(host_.pending_count(), 0u);
  // a second reply for an answered id finds no slot
  Feed(Kind::kStdout, R"({"type":"response","id":3,"ok":true})");
  // No reply, whether matched or not, ever reached the page in this test.
  EXPECT_TRUE(Page().empty());
}

// Error output is not trimmed: leading spaces and CR LF stay, and the invalid byte 0xC0 becomes
// the U+FFFD bytes EF BF BD.
TEST_F(ReaderTest, ErrorOutputKeepsItsTerminatorAndGetsReplacementCharacters) {
  Feed(Kind::kStderr, "oops\n");
  Feed(Kind::kStderr, "  padded\r\n");
  Feed(Kind::kStderr, "bad \xC0 byte");
  std::vector<Json> page = Page();
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0], Json({{"event", "bridge_stderr"}, {"message", "oops\n"}}));
  EXPECT_EQ(page[1]["message"], "  padded\r\n");
  EXPECT_EQ(page[2]["message"], "bad \xEF\xBF\xBD byte");
}

TEST_F(ReaderTest, EndOfProcessEmptiesChildClosesItsInputAndEndsTheTask) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    std::lock_guard lock(host_.bridge().child.mu);
    // The write end of the pipe becomes the child's input, so its closing can be observed on the
    // read end.
    host_.bridge().child.handle = std::make_unique<platform::Child>(-1, kivo::fd::UniqueFd(fds[1]));
  }
  // The end of the process returns false and leaves bridge_terminated as the only page event.
  EXPECT_FALSE(Feed(Kind::kTerminated, ""));
  EXPECT_FALSE(host_.sidecar_running());
  char byte;
  // A zero-byte read means the write end was closed when the child handle was emptied.
  EXPECT_EQ(read(fds[0], &byte, 1), 0);  // end of file: the write end is closed
  close(fds[0]);
  ASSERT_EQ(host_.events().Texts().size(), 1u);
  EXPECT_EQ(host_.events().Texts()[0], R"({"event":"bridge_terminated"})");
}

// After kTerminated the reader ignores further events, so five events yield four page entries, in
// the order fed.
TEST_F(ReaderTest, TheReaderHandlesEventsInOrderAndNothingAfterTheEndOfTheProcess) {
  platform::ChildEventHandler reader = sidecar_reader(host_.app());
  reader({Kind::kStderr, "one"});
  reader({Kind::kStdout, R"({"type":"event","event":"state_change","state":1})"});
  reader({Kind::kStderr, "two"});
  reader({Kind::kTerminated, ""});
  reader({Kind::kStderr, "after the end"});
  std::vector<Json> page = Page();
  ASSERT_EQ(page.size(), 4u);
  EXPECT_EQ(page[0]["message"], "one");
  EXPECT_EQ(page[1]["event"], "state_change");
  EXPECT_EQ(page[2]["message"], "two");
  EXPECT_EQ(page[3]["event"], "bridge_terminated");
}

TEST_F(ReaderTest, AFailingHostDoesNotStopVoiceOrReplies) {
  // Every Emit now fails; voice delivery and replies must not depend on it, and Feed still returns
  // true.
  host_.events().SetFailing(true);
  auto one = File(1);
  EXPECT_TRUE(Feed(Kind::kStdout, R"({"type":"event","event":"voice_packet","data":"AA==","sequence":2})"));
  EXPECT_TRUE(Feed(Kind::kStderr, "x"));
  EXPECT_TRUE(Feed(Kind::kStdout, R"({"type":"response","id":1,"ok":true})"));
  // "AA==" decodes to the single byte 0, and the missing session falls back to 0.
  EXPECT_EQ(g_voice, (std::vector<Voice>{{0, 2, {0}}}));
  EXPECT_EQ(one.Size(), 1u);
}

TEST(EmitPageEvent, FailsForAValueThatIsNotJsonText) {
  testing::ProgramDir dir;
  testing::TestHost host(dir.path());
  // A string holding the byte 0xFF cannot be written as JSON text, so the emit fails and records
  // nothing.
  EXPECT_FALSE(emit_page_event(host.app(), Json{{"message", "\xFF"}}).ok());
  EXPECT_TRUE(emit_page_event(host.app(), Json{{"b", 1}, {"a", 2}}).ok());
  // Only the second emit was recorded, with its members in ascending order.
  EXPECT_EQ(host.events().Texts(), std::vector<std::string>{R"({"a":2,"b":1})"});
}

// A string is parsed as a JSON text, whatever value it holds. Every non-string value gives an
// empty array: null, a number, a bool, an array or an object. Errors cover incomplete input, empty
// input, two texts, 1000 unclosed brackets, an embedded NUL and a leading prefix.
TEST(ParseListData, ParsesTextAndGivesAnEmptyArrayForEverythingElse) {
  struct Case {
    Json in;
    std::optional<Json> out;  // nullopt: the malformed-JSON error
  } cases[] = {
      {"[]", Json::array()},
      {" [ ] \n", Json::array()},
      {"null", Json(nullptr)},
      {R"([{"Session":1,"Name":"a"}])", Json::parse(R"([{"Session":1,"Name":"a"}])")},
      {R"({"not":"an array"})", Json{{"not", "an array"}}},
      {"7", Json(7)},
      {Json(nullptr), Json::array()},
      {Json(5), Json::array()},
      {Json(true), Json::array()},
      {Json::array({1}), Json::array()},
      {Json::object(), Json::array()},
      {"[{", std::nullopt},
      {"", std::nullopt},
      {"[] []", std::nullopt},
      {std::string(1000, '['), std::nullopt},
      {std::string("[]\0", 3), std::nullopt},
      {"\xEF\xBB\xBF[]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.dump());
    auto got = parse_list_data(c.in);
    if (c.out) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), *c.out);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().starts_with("sidecar returned malformed JSON: ")) << got.error();
      // The prefix must be followed by the parser's own description of the fault.
      EXPECT_GT(got.error().size(), std::string("sidecar returned malformed JSON: ").size());
    }
  }
}

}  // namespace
}  // namespace desktop::bridge
