// The stdio front of kivo-bridge as a process: request decoding, reply
// formats and escaping, lines that get no reply, and the line-length limit.
#include "client/desktopbridge/integration/suite.h"

namespace kivo::integration {
namespace {

// The reply to a get_state sent after each line proves, by coming next, that
// the line before it wrote nothing.
constexpr char kSentinel[] = R"({"cmd":"get_state","id":999})";
constexpr char kSentinelReply[] = R"({"type":"response","id":999,"ok":true,"data":"0"})";

class Front : public ::testing::Test {
 protected:
  Front() : ca_(std::make_unique<CertAuthority>()), bridge_(StartBridge(ca_->ca_file())) {}
  void TearDown() override { ExpectOrderlyEnd(*bridge_); }

  // Sends `line` and the sentinel; returns the lines that came before the
  // sentinel's reply.
  std::vector<std::string> Answer(std::string_view line) {
    bridge_->Skip();
    EXPECT_TRUE(bridge_->Send(line));
    EXPECT_TRUE(bridge_->Send(kSentinel));
    std::vector<std::string> before;
    auto end = bridge_->WaitFor([&](const OutputLine& l) {
      if (l.text == kSentinelReply) return true;
      before.push_back(l.text);
      return false;
    });
    EXPECT_TRUE(end) << bridge_->Transcript();
    return before;
  }

  std::unique_ptr<CertAuthority> ca_;
  std::unique_ptr<BridgeProcess> bridge_;
};

TEST_F(Front, RequestsDecodeAndRepliesAreWrittenExactly) {
  struct Case {
    const char* line;
    const char* reply;  // empty: no line at all
  } cases[] = {
      {R"({})", R"({"type":"response","id":0,"ok":false,"error":"unknown command: "})"},
      {R"(null)", R"({"type":"response","id":0,"ok":false,"error":"unknown command: "})"},
      {R"({"CMD":"get_state","ID":7})", R"({"type":"response","id":7,"ok":true,"data":"0"})"},
      {R"({"cmd":"get_state","id":8,"CMD":"Nope"})", R"({"type":"response","id":8,"ok":false,"error":"unknown command: Nope"})"},
      {R"({"cmd":"x","id":9,"cmd":"get_state"})", R"({"type":"response","id":9,"ok":true,"data":"0"})"},
      {R"({"cmd":"get_state","id":10,"extra":{"a":[1,2]},"host":null})", R"({"type":"response","id":10,"ok":true,"data":"0"})"},
      {R"({"cmd":"Get_State","id":11})", R"({"type":"response","id":11,"ok":false,"error":"unknown command: Get_State"})"},
      {R"({"cmd":"get_users","id":12})", R"({"type":"response","id":12,"ok":true,"data":"[]"})"},
      {R"({"cmd":"get_channels","id":13})", R"({"type":"response","id":13,"ok":true,"data":"[]"})"},
      {R"({"cmd":"self_mute","id":14,"mute":true})", R"({"type":"response","id":14,"ok":true})"},
      {R"({"cmd":"self_deaf","id":15,"deaf":false})", R"({"type":"response","id":15,"ok":true})"},
      {R"({"cmd":"set_talk_target","id":16,"target":286})", R"({"type":"response","id":16,"ok":true})"},
      {R"({"cmd":"set_voice_debug","id":17,"enabled":false})", R"({"type":"response","id":17,"ok":true})"},
      {R"({"cmd":"disconnect","id":18})", R"({"type":"response","id":18,"ok":true})"},
      {R"({"cmd":"<a&b>","id":-19})", R"({"type":"response","id":-19,"ok":false,"error":"unknown command: \u003ca\u0026b\u003e"})"},
      {"{\"cmd\":\"a\\u0001\\t\\n\\\"\\\\\\u2028\\u2029\\u00e9\",\"id\":20}",
       "{\"type\":\"response\",\"id\":20,\"ok\":false,\"error\":\"unknown command: a\\u0001\\t\\n\\\"\\\\\\u2028\\u2029\xc3\xa9\"}"},
      {R"({"cmd":"get_state","id":9223372036854775807})", R"({"type":"response","id":9223372036854775807,"ok":true,"data":"0"})"},
      // Lines that fail to decode get no reply at all.
      {R"({"cmd":"get_state","id":"21"})", ""},
      {R"({"cmd":"get_state","id":2.5})", ""},
      {R"({"cmd":"get_state","id":9223372036854775808})", ""},
      {R"({"cmd":"connect","id":22,"port":"64738"})", ""},
      {R"({"cmd":"self_mute","id":23,"mute":1})", ""},
      {R"({"cmd":7,"id":24})", ""},
      {R"({"cmd":"get_state","id":25} {})", ""},
      {R"([{"cmd":"get_state","id":26}])", ""},
      {R"("get_state")", ""},
      {R"({"cmd":"get_state","id":27)", ""},
      {"   ", ""},
      {"\r", ""},
      {"", ""},
      // Voice lines never answer, whatever they hold.
      {R"({"cmd":"send_voice","id":28,"opus_b64":"AQID"})", ""},
      {R"({"cmd":"send_voice","id":29,"opus_b64":"not base64!"})", ""},
      {R"({"cmd":"send_voice","id":30,"opus_b64":""})", ""},
      {R"({"cmd":"advance_voice_sequence","id":31})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto lines = Answer(c.line);
    if (*c.reply == '\0') {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.reply);
    }
  }
}

TEST_F(Front, CarriageReturnBeforeTheLineFeedIsRemoved) {
  ASSERT_TRUE(bridge_->SendRaw("{\"cmd\":\"get_state\",\"id\":1}\r\n"));
  auto reply = bridge_->WaitForResponse(1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, R"({"type":"response","id":1,"ok":true,"data":"0"})");
}

TEST_F(Front, BinaryAndHugeGarbageNeitherCrashesNorHangs) {
  std::string binary;
  for (int i = 0; i < 4096; ++i) {
    char c = static_cast<char>((i * 131 + 7) % 256);
    binary.push_back(c == '\n' ? '\0' : c);
  }
  EXPECT_TRUE(Answer(binary).empty());
  EXPECT_TRUE(Answer("{\"cmd\":\"\xff\xfe\",\"id\":1}").size() <= 1u);
  EXPECT_TRUE(Answer(std::string(1000000, '{')).empty());
  EXPECT_TRUE(Answer("{\"cmd\":\"" + std::string(900000, 'a')).empty());
}

TEST_F(Front, LastLineWithoutLineFeedCountsAtTheEndOfInput) {
  ASSERT_TRUE(bridge_->SendRaw(R"({"cmd":"get_state","id":3})"));
  bridge_->CloseStdin();
  auto reply = bridge_->WaitForResponse(3);
  EXPECT_TRUE(reply) << bridge_->Transcript();
}

// A get_state line padded with blanks inside the object to `size` bytes.
std::string PaddedLine(std::size_t size, std::int64_t id) {
  std::string head = R"({"cmd":"get_state","id":)" + std::to_string(id);
  return head + std::string(size - head.size() - 1, ' ') + "}";
}

TEST_F(Front, LongestLineIsProcessedAndOneByteMoreEndsTheProgram) {
  constexpr std::size_t kMax = 1048575;  // text before the line feed
  ASSERT_TRUE(bridge_->Send(PaddedLine(kMax, 1)));
  auto reply = bridge_->WaitForResponse(1);
  ASSERT_TRUE(reply) << "a line of the greatest size was not processed";
  // The program may end before it has read all of it, so the write may fail.
  bridge_->Send(PaddedLine(kMax + 1, 2));
  EXPECT_EQ(bridge_->WaitExit(15s), 0) << bridge_->Transcript();
  EXPECT_FALSE(bridge_->WaitForResponse(2, 100ms));
}

}  // namespace
}  // namespace kivo::integration
