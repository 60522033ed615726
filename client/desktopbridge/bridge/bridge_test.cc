#include "client/desktopbridge/bridge/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/desktopbridge/bridge/internal/test_pipe.h"
#include "client/desktopbridge/bridge/line_reader.h"
#include "client/mumblelib/client.h"

namespace desktopbridge::bridge {
namespace {

using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;

// Mocks every client method the front calls, so each case states exactly which calls a line must
// make.
class fakeClient : public mumblelib::MumbleClient {
 public:
  MOCK_METHOD(mumble::Error, Connect, (std::string_view, std::int64_t, std::string, std::string),
              (override));
  MOCK_METHOD(mumble::Error, ConnectTrusting, (std::string_view, std::int64_t, std::string, std::string, std::string),
              (override));
  MOCK_METHOD(void, Disconnect, (), (override));
  MOCK_METHOD(mumble::Error, SendSelfMute, (bool), (override));
  MOCK_METHOD(mumble::Error, SendSelfDeaf, (bool), (override));
  MOCK_METHOD(mumble::Error, SendTextMessage, (std::string_view), (override));
  MOCK_METHOD(mumble::Error, JoinChannel, (std::uint32_t), (override));
  MOCK_METHOD(int, GetConnectionState, (), (override));
  MOCK_METHOD(void, SetVoiceDebug, (bool), (override));
  MOCK_METHOD(std::string, GetChannelsJSON, (), (override));
  MOCK_METHOD(std::string, GetUsersJSON, (), (override));
  MOCK_METHOD(void, SetVoiceTarget, (std::uint8_t), (override));
  // The span is copied into a vector so expectations can match the frame bytes with plain vector
  // equality.
  mumble::Error SendVoiceFrame(std::span<const std::uint8_t> opus) override {
    return Frame({opus.begin(), opus.end()});
  }
  mumble::Error SendLastVoiceFrame(std::span<const std::uint8_t> opus) override {
    return LastFrame({opus.begin(), opus.end()});
  }
  // SendVoiceFrame with the frame copied out of the call
  MOCK_METHOD(mumble::Error, Frame, (std::vector<std::uint8_t>));
  // Same copy for the frame that ends a burst.
  MOCK_METHOD(mumble::Error, LastFrame, (std::vector<std::uint8_t>));
  MOCK_METHOD(void, AdvanceVoiceSequence, (), (override));
};

// The front on a strict fake client, its output lines captured.
class FrontTest : public ::testing::Test {
 protected:
  // `out` writes into the captured pipe, and the callbacks share `out` and `outMu` with Handle, as
  // they do in Run.
  FrontTest() : out(pipe.write_fd()), callbacks(out, outMu) {}

  void Handle(std::string_view line) { HandleLine(line, client, out, outMu); }
  const std::string& Output() { return pipe.Finish(); }

  // Declared first so its write descriptor exists when `out` is initialized from it.
  internal::capturedPipe pipe;
  std::mutex outMu;
  const LineWriter out;
  stdoutCallbacks callbacks;
  StrictMock<fakeClient> client;
};

// The text holds <, >, & and quotes so every error reply also checks escaping.
const mumble::Error kFailed = mumble::Error::New("wire: broken <pipe> & \"more\"");

// Type comes first, then the given members, and each line ends with a newline.
std::string Reply(std::string_view members) {
  return "{\"type\":\"response\"," + std::string(members) + "}\n";
}

std::string Event(std::string_view members) {
  return "{\"type\":\"event\"," + std::string(members) + "}\n";
}

// kFailed's text as a JSON string
constexpr std::string_view kFailedJSON = R"("wire: broken \u003cpipe\u003e \u0026 \"more\"")";

// Builds a ConnectionEnd for the connection_ended cases.
mumblelib::ConnectionEnd Ended(std::string reason, std::string message, std::string sender, std::uint32_t type,
                               bool ban) {
  mumblelib::ConnectionEnd end;
  end.reason = std::move(reason);
  end.message = std::move(message);
  end.sender_name = std::move(sender);
  end.reject_type = type;
  end.ban = ban;
  return end;
}

TEST_F(FrontTest, QueriesAnswerWithData) {
  EXPECT_CALL(client, GetConnectionState).WillOnce(Return(4));
  EXPECT_CALL(client, GetUsersJSON).WillOnce(Return(R"([{"Name":"a<b"}])"));
  EXPECT_CALL(client, GetChannelsJSON).WillOnce(Return("[]"));
  Handle(R"({"cmd":"get_state","id":3})");
  Handle(R"({"CMD":"get_users","ID":7})");
  Handle(R"({"cmd":"get_channels"})");
  EXPECT_EQ(Output(), Reply(R"("id":3,"ok":true,"data":"4")") +
                          Reply(R"("id":7,"ok":true,"data":"[{\"Name\":\"a\u003cb\"}]")") +
                          Reply(R"("id":0,"ok":true,"data":"[]")"));
}

// A missing "mute" decodes as false. The failing calls answer ok false with kFailed's escaped
// text.
TEST_F(FrontTest, CommandsPassTheirMembersAndErrors) {
  {
    InSequence order;
    EXPECT_CALL(client, Disconnect);
    EXPECT_CALL(client, SendSelfMute(true)).WillOnce(Return(mumble::Error()));
    EXPECT_CALL(client, SendSelfMute(false)).WillOnce(Return(kFailed));
    EXPECT_CALL(client, SendSelfDeaf(true)).WillOnce(Return(mumble::Error()));
    EXPECT_CALL(client, SendSelfDeaf(false)).WillOnce(Return(kFailed));
    EXPECT_CALL(client, SetVoiceDebug(true));
    EXPECT_CALL(client, SetVoiceDebug(false));
  }
  Handle(R"({"cmd":"disconnect","id":1})");
  Handle(R"({"cmd":"self_mute","id":2,"mute":true})");
  Handle(R"({"cmd":"self_mute","id":3})");
  Handle(R"({"cmd":"self_deaf","id":4,"deaf":true})");
  Handle(R"({"cmd":"self_deaf","id":5,"deaf":false})");
  Handle(R"({"cmd":"set_voice_debug","id":6,"enabled":true})");
  Handle(R"({"cmd":"set_voice_debug","id":7,"enabled":false})");
  const std::string failed = "\"ok\":false,\"error\":" + std::string(kFailedJSON);
  EXPECT_EQ(Output(), Reply(R"("id":1,"ok":true)") + Reply(R"("id":2,"ok":true)") +
                          Reply("\"id\":3," + failed) + Reply(R"("id":4,"ok":true)") +
                          Reply("\"id\":5," + failed) + Reply(R"("id":6,"ok":true)") +
                          Reply(R"("id":7,"ok":true)"));
}

// 4294967295 is the largest id passed on. 4294967296 and -1 are refused without a client call,
// which the strict mock enforces, and the client's own errors pass through as given.
TEST_F(FrontTest, JoinChannelPassesTheIdAndRefusesOneOutside32Bits) {
  {
    InSequence order;
    EXPECT_CALL(client, JoinChannel(1)).WillOnce(Return(mumble::Error()));
    EXPECT_CALL(client, JoinChannel(4294967295u)).WillOnce(Return(mumblelib::ErrUnknownChannel));
    EXPECT_CALL(client, JoinChannel(0)).WillOnce(Return(mumblelib::ErrNotConnected));
  }
  Handle(R"({"cmd":"join_channel","id":1,"channel_id":1})");
  Handle(R"({"cmd":"join_channel","id":2,"channel_id":4294967295})");
  Handle(R"({"cmd":"join_channel","id":3,"channel_id":4294967296})");
  Handle(R"({"cmd":"join_channel","id":4,"channel_id":-1})");
  Handle(R"({"cmd":"join_channel","id":5,"channel_id":0})");
  const std::string unknown = R"(,"ok":false,"error":"mumblelib: unknown channel")";
  EXPECT_EQ(Output(), Reply(R"("id":1,"ok":true)") + Reply("\"id\":2" + unknown) + Reply("\"id\":3" + unknown) +
                          Reply("\"id\":4" + unknown) +
                          Reply(R"("id":5,"ok":false,"error":"mumblelib: not connected")"));
}

// Traces of the low-byte rule: 286 - 256 = 30, -1 gives 0xFF = 255, and a missing target gives 0.
// -(2^63-1) is ...FF negated, ~...FF + 1 = ...01, so its low byte is 1.
TEST_F(FrontTest, TalkTargetTakesTheLow8Bits) {
  const struct {
    const char* line;
    std::uint8_t target;
  } cases[] = {
      {R"({"cmd":"set_talk_target","target":30})", 30},
      {R"({"cmd":"set_talk_target","target":286})", 30},
      {R"({"cmd":"set_talk_target","target":-1})", 255},
      {R"({"cmd":"set_talk_target"})", 0},
      {R"({"cmd":"set_talk_target","target":-9223372036854775807})", 1},
  };
  InSequence order;
  std::string want;
  for (const auto& c : cases) {
    EXPECT_CALL(client, SetVoiceTarget(c.target));
    Handle(c.line);
    want += Reply(R"("id":0,"ok":true)");
  }
  EXPECT_EQ(Output(), want);
}

// A missing username and password reach Connect as empty strings. SetVoiceTarget(0) is expected
// only after the first, successful connect.
TEST_F(FrontTest, ConnectResetsTheTalkTargetOnlyWhenItSucceeds) {
  {
    InSequence order;
    EXPECT_CALL(client, Connect("h.example", 64738, "ann", "pw")).WillOnce(Return(mumble::Error()));
    EXPECT_CALL(client, SetVoiceTarget(0));
    EXPECT_CALL(client, Connect("::1", 1, "", "")).WillOnce(Return(kFailed));
  }
  Handle(R"({"cmd":"connect","id":1,"host":"h.example","port":64738,"username":"ann",)"
         R"("password":"pw"})");
  Handle(R"({"cmd":"connect","id":2,"host":"::1","port":1})");
  EXPECT_EQ(Output(), Reply(R"("id":1,"ok":true)") +
                          Reply(R"("id":2,"ok":false,"error":)" + std::string(kFailedJSON)));
}

TEST_F(FrontTest, SendTextPassesTheMessageAsGivenAndItsError) {
  {
    InSequence order;
    EXPECT_CALL(client, SendTextMessage("a &lt;b&gt;<br>\xC3\xA9")).WillOnce(Return(mumble::Error()));
    EXPECT_CALL(client, SendTextMessage("")).WillOnce(Return(mumblelib::ErrEmptyMessage));
  }
  Handle(R"({"cmd":"send_text","id":1,"message":"a &lt;b&gt;<br>\u00e9"})");
  Handle(R"({"cmd":"send_text","id":2})");
  Handle(R"({"cmd":"send_text","id":3,"message":5})");  // not a string: dropped
  EXPECT_EQ(Output(), Reply(R"("id":1,"ok":true)") + Reply(R"("id":2,"ok":false,"error":"empty message")"));
}

// Events that the call causes are written before the reply to the call.
TEST_F(FrontTest, EventsOfAFailingConnectPrecedeItsReply) {
  EXPECT_CALL(client, Connect).WillOnce([this](auto...) {
    callbacks.OnStateChange(1);
    callbacks.OnError(kFailed);
    callbacks.OnStateChange(4);
    return kFailed;
  });
  Handle(R"({"cmd":"connect","id":9,"host":"h","port":1})");
  const std::string text(kFailedJSON);
  EXPECT_EQ(Output(), Event(R"("event":"state_change","state":1)") +
                          Event(R"("event":"error","message":)" + text) +
                          Event(R"("event":"state_change","state":4)") +
                          Reply(R"("id":9,"ok":false,"error":)" + text));
}

// The pin must be exactly 64 lowercase hex digits. A null pin takes plain Connect with the missing
// password as "".
TEST_F(FrontTest, ConnectWithAPinTrustsItAndAMalformedPinConnectsNowhere) {
  const std::string pin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  {
    InSequence order;
    EXPECT_CALL(client, ConnectTrusting("h", 1, "ann", "pw", pin)).WillOnce(Return(mumble::Error()));
    EXPECT_CALL(client, SetVoiceTarget(0));
    // null is no pin at all
    EXPECT_CALL(client, Connect("h", 1, "ann", "")).WillOnce(Return(kFailed));
  }
  Handle(R"({"cmd":"connect","id":1,"host":"h","port":1,"username":"ann","password":"pw","trust_sha256":")" + pin +
         "\"}");
  Handle(R"({"cmd":"connect","id":2,"host":"h","port":1,"username":"ann","trust_sha256":null})");
  std::string want = Reply(R"("id":1,"ok":true)") + Reply(R"("id":2,"ok":false,"error":)" + std::string(kFailedJSON));
  // Empty, 63 and 65 digits, upper case, a non-hex letter, colons and a leading space all fail the
  // check. Each gets the kBadTrustSha256 reply without a client call.
  const std::string bad[] = {"",
                             pin.substr(1),
                             pin + "0",
                             "0123456789ABCDEF" + pin.substr(16),
                             "g" + pin.substr(1),
                             "01:23" + pin.substr(5),
                             " " + pin.substr(1)};
  for (const std::string& b : bad) {
    Handle(R"({"cmd":"connect","id":3,"host":"h","port":1,"trust_sha256":")" + b + "\"}");
    want += Reply(R"("id":3,"ok":false,"error":")" + std::string(kBadTrustSha256) + "\"");
  }
  EXPECT_EQ(Output(), want);
}

TEST_F(FrontTest, ARefusedCertificateIsOneEventBeforeTheReply) {
  EXPECT_CALL(client, ConnectTrusting).WillOnce([this](auto...) {
    callbacks.OnStateChange(4);
    callbacks.OnUntrustedCertificate({.sha256 = std::string(64, 'e'),
                                      .reason = "self-signed certificate",
                                      .pinned = true,
                                      .subject = "CN=Murmur <x> \"y\"",
                                      .issuer = "CN=Murmur",
                                      .not_before = "Dec 16 04:06:08 2026 GMT",
                                      .not_after = "Dec 11 04:06:08 2046 GMT",
                                      .host = "",
                                      .port = 0});
    return kFailed;
  });
  Handle(R"({"cmd":"connect","id":4,"host":"h","port":1,"trust_sha256":")" + std::string(64, 'f') + "\"}");
  EXPECT_EQ(Output(),
            Event(R"("event":"state_change","state":4)") +
                Event(R"("event":"untrusted_certificate",)"
                      R"("data":"{\"subject\":\"CN=Murmur \\u003cx\\u003e \\\"y\\\"\",\"issuer\":\"CN=Murmur\",)"
                      R"(\"notBefore\":\"Dec 16 04:06:08 2026 GMT\",\"notAfter\":\"Dec 11 04:06:08 2046 GMT\"}",)"
                      R"("message":"self-signed certificate","sha256":")" +
                      std::string(64, 'e') + R"(","pinned":true)") +
                Reply(R"("id":4,"ok":false,"error":)" + std::string(kFailedJSON)));
}

// "AQID" is 1,2,3, "" is no bytes and "/w==" is 0xFF. Missing padding, a newline, a space,
// non-zero pad bits and the URL-safe alphabet are all refused. No case writes anything, even the
// failing frame.
TEST_F(FrontTest, VoiceCommandsNeverWrite) {
  {
    InSequence order;
    using bytes = std::vector<std::uint8_t>;
    EXPECT_CALL(client, Frame(bytes{1, 2, 3})).WillOnce(Return(mumble::Error()));
    EXPECT_CALL(client, Frame(bytes{})).WillOnce(Return(mumble::Error()));
    EXPECT_CALL(client, Frame(bytes{0xFF})).WillOnce(Return(kFailed));
    EXPECT_CALL(client, AdvanceVoiceSequence).Times(2);
  }
  Handle(R"({"cmd":"send_voice","opus_b64":"AQID"})");
  Handle(R"({"cmd":"send_voice","id":4,"opus_b64":""})");
  Handle(R"({"cmd":"send_voice","opus_b64":"/w=="})");
  // not strict base64: dropped before the client sees it
  for (const char* bad : {"AQI", "AQID\n", " AQID", "AQJ=", "AQ-_"}) {
    Handle(std::string(R"({"cmd":"send_voice","id":5,"opus_b64":")") + bad + "\"}");
  }
  Handle(R"({"cmd":"advance_voice_sequence"})");
  Handle(R"({"cmd":"advance_voice_sequence","id":6})");
  EXPECT_EQ(Output(), "");
}

// "last" picks the frame that ends a burst; false or null is a plain frame.
TEST_F(FrontTest, SendVoiceWithLastEndsTheBurst) {
  using bytes = std::vector<std::uint8_t>;
  {
    InSequence order;
    EXPECT_CALL(client, Frame(bytes{1, 2, 3}));
    EXPECT_CALL(client, LastFrame(bytes{1, 2, 3}));
    EXPECT_CALL(client, Frame(bytes{0xFF}));
    EXPECT_CALL(client, Frame(bytes{0xFF}));
    EXPECT_CALL(client, LastFrame(bytes{}));
  }
  // last false, null or absent all mean a plain frame.
  Handle(R"({"cmd":"send_voice","last":false,"opus_b64":"AQID"})");
  Handle(R"({"cmd":"send_voice","last":true,"opus_b64":"AQID"})");
  Handle(R"({"cmd":"send_voice","last":null,"opus_b64":"/w=="})");
  Handle(R"({"cmd":"send_voice","opus_b64":"/w=="})");
  Handle(R"({"cmd":"send_voice","opus_b64":"","last":true})");
  // a bad frame is dropped with its flag
  Handle(R"({"cmd":"send_voice","last":true,"opus_b64":"AQI"})");
  EXPECT_EQ(Output(), "");
}

// "{}" and "null" decode with an empty cmd and id 0. A newline in the cmd is escaped back as \n,
// and the invalid byte 0xFF comes out as U+FFFD, bytes EF BF BD.
TEST_F(FrontTest, UnknownCommandsGetAnError) {
  Handle("{}");
  Handle("null");
  Handle(R"({"cmd":"Get_State","id":2})");
  Handle(R"({"cmd":"<&>\n","id":3})");
  Handle("{\"cmd\":\"x\xFF\",\"id\":4}");
  const auto unknown = [](int id, std::string_view json) {
    return Reply("\"id\":" + std::to_string(id) + R"(,"ok":false,"error":"unknown command: )" +
                 std::string(json) + "\"");
  };
  EXPECT_EQ(Output(), unknown(0, "") + unknown(0, "") + unknown(2, "Get_State") +
                          unknown(3, R"(\u003c\u0026\u003e\n)") + unknown(4, "x\xEF\xBF\xBD"));
}

// Wrong member types, trailing text, an array, blanks, an unterminated object and a leading
// byte-order mark each fail to decode and write nothing.
TEST_F(FrontTest, UndecodableLinesGetNothing) {
  for (const char* line : {R"({"cmd":"connect","id":1,"host":"h","port":"64738"})",
                           R"({"cmd":"get_state","id":"7"})", R"({"cmd":"get_state"} x)",
                           R"(["get_state"])", "   ", "{\"cmd\":\"get_state\"", "\xEF\xBB\xBF{}"}) {
    Handle(line);
  }
  EXPECT_EQ(Output(), "");
}

// One line per call. Zero, false and empty fields disappear, as with state 0, isPrivate false,
// maxBandwidth 0 and ban false.
TEST_F(FrontTest, EachCallbackWritesOneEvent) {
  const struct {
    std::function<void(stdoutCallbacks&)> call;
    std::string members;
  } cases[] = {
      {[](auto& c) { c.OnStateChange(0); }, R"("event":"state_change")"},
      {[](auto& c) { c.OnStateChange(3); }, R"("event":"state_change","state":3)"},
      {[](auto& c) { c.OnChannelsUpdate("[]"); }, R"("event":"channels_update","data":"[]")"},
      {[](auto& c) { c.OnUsersUpdate(R"([{"Name":"&"}])"); },
       R"("event":"users_update","data":"[{\"Name\":\"\u0026\"}]")"},
      {[](auto& c) {
         c.OnVoicePacket(7, 42, std::vector<std::uint8_t>{1, 2, 3});
       },
       R"("event":"voice_packet","data":"AQID","session":7,"sequence":42)"},
      {[](auto& c) { c.OnVoicePacket(0, 0, {}); }, R"("event":"voice_packet")"},
      {[](auto& c) { c.OnVoicePacket(4294967295u, INT64_MAX, std::vector<std::uint8_t>{0xFF}); },
       R"("event":"voice_packet","data":"/w==","session":4294967295,)"
       R"("sequence":9223372036854775807)"},
      {[](auto& c) {
         c.OnLastVoicePacket(7, 43, std::vector<std::uint8_t>{1, 2, 3});
       },
       R"("event":"voice_packet","data":"AQID","session":7,"sequence":43,"last":true)"},
      {[](auto& c) { c.OnLastVoicePacket(0, 0, {}); }, R"("event":"voice_packet","last":true)"},
      {[](auto& c) { c.OnPhotoShared("p1", 5, "Ann", "https://x/y?a=1&b=2"); },
       R"("event":"photo_shared","session":5,"photoId":"p1","senderName":"Ann",)"
       R"("url":"https://x/y?a=1\u0026b=2")"},
      {[](auto& c) { c.OnPhotoShared("", 0, "", ""); }, R"("event":"photo_shared")"},
      {[](auto& c) { c.OnTextMessage(3, "hi\nthere", true); },
       R"("event":"text_message","session":3,"message":"hi\nthere","isPrivate":true)"},
      {[](auto& c) { c.OnTextMessage(3, "hi", false); }, R"("event":"text_message","session":3,"message":"hi")"},
      {[](auto& c) { c.OnError(mumblelib::ErrWrongServerPassword); },
       R"("event":"error","message":"WRONG_SERVER_PASSWORD")"},
      {[](auto& c) { c.OnMaxBandwidth(56000); }, R"("event":"max_bandwidth","maxBandwidth":56000)"},
      {[](auto& c) { c.OnMaxBandwidth(4294967295u); }, R"("event":"max_bandwidth","maxBandwidth":4294967295)"},
      {[](auto& c) { c.OnMaxBandwidth(0); }, R"("event":"max_bandwidth")"},  // no limit
      {[](auto& c) { c.OnConnected(7); }, R"("event":"state_change","state":3,"session":7)"},
      {[](auto& c) { c.OnSynced(7, "<b>Hi</b>"); },
       R"("event":"state_change","state":3,"session":7,"message":"\u003cb\u003eHi\u003c/b\u003e")"},
      {[](auto& c) { c.OnSynced(7, ""); }, R"("event":"state_change","state":3,"session":7)"},
      {[](auto& c) { c.OnConnectionEnded(Ended("user", "", "", 0, false)); },
       R"("event":"connection_ended","reason":"user")"},
      {[](auto& c) { c.OnConnectionEnded(Ended("banned", "bye", "root", 0, true)); },
       R"("event":"connection_ended","message":"bye","senderName":"root","reason":"banned","ban":true)"},
      {[](auto& c) { c.OnConnectionEnded(Ended("rejected", "full", "", 6, false)); },
       R"("event":"connection_ended","message":"full","reason":"rejected","rejectType":6)"},
      {[](auto& c) {
         mumblelib::UntrustedCertificate cert;
         cert.sha256 = "ab";
         cert.host = "::1";
         cert.port = 64738;
         c.OnUntrustedCertificate(cert);
       },
       R"("event":"untrusted_certificate","data":"{\"subject\":\"\",\"issuer\":\"\",\"notBefore\":\"\",)"
       R"(\"notAfter\":\"\"}","sha256":"ab","host":"::1","port":64738)"},
      {[](auto& c) { c.OnPermissionDenied("That channel is full."); },
       R"("event":"permission_denied","message":"That channel is full.")"},
  };
  std::string want;
  for (const auto& c : cases) {
    c.call(callbacks);
    want += Event(c.members);
  }
  EXPECT_EQ(Output(), want);
}

// None of the first four lines, "\r\n", blank and spaces, produce output. "null" answers unknown
// command with id 0, and the last line is handled without a trailing newline.
TEST_F(FrontTest, ServeSkipsEmptyLinesAndDisconnectsAtTheEnd) {
  {
    InSequence order;
    EXPECT_CALL(client, GetConnectionState).Times(2).WillRepeatedly(Return(0));
    EXPECT_CALL(client, Disconnect);
  }
  internal::feedingPipe in(
      "\r\n\n\r\n   \n{\"cmd\":\"get_state\",\"id\":1}\r\nnull\n{\"cmd\":\"get_state\",\"id\":2}");
  Serve(in.read_fd(), client, out, outMu);
  EXPECT_EQ(Output(), Reply(R"("id":1,"ok":true,"data":"0")") +
                          Reply(R"("id":0,"ok":false,"error":"unknown command: ")") +
                          Reply(R"("id":2,"ok":true,"data":"0")"));
}

// {"cmd":"get_state","id":N,"x":"...."} padded to `size` bytes.
std::string PaddedLine(int id, std::size_t size) {
  std::string line = R"({"cmd":"get_state","id":)" + std::to_string(id) + R"(,"x":")";
  line.append(size - line.size() - 2, 'x');
  return line + "\"}";
}

// Lines of kMaxBuffer - 1 bytes are handled. The kMaxBuffer-byte line ends Serve, so id 4 is never
// read, yet Disconnect is still called.
TEST_F(FrontTest, ServeHandlesTheLongestLineAndStopsAtALongerOne) {
  {
    InSequence order;
    EXPECT_CALL(client, GetConnectionState).Times(2).WillRepeatedly(Return(0));
    EXPECT_CALL(client, Disconnect);
  }
  internal::feedingPipe in(PaddedLine(1, LineReader::kMaxBuffer - 1) + "\n" +
                           PaddedLine(2, LineReader::kMaxBuffer - 1) + "\n" +
                           PaddedLine(3, LineReader::kMaxBuffer) + "\n" +
                           "{\"cmd\":\"get_state\",\"id\":4}\n");
  Serve(in.read_fd(), client, out, outMu);
  in.CloseRead();
  EXPECT_EQ(Output(),
            Reply(R"("id":1,"ok":true,"data":"0")") + Reply(R"("id":2,"ok":true,"data":"0")"));
}

// Lines from the client's threads and replies from the main thread arrive
// whole, each written under the one mutex; lines far above the pipe's atomic
// size would interleave without it.
TEST_F(FrontTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 4, kLines = 40;
  EXPECT_CALL(client, GetConnectionState).WillRepeatedly(Return(3));
  std::vector<std::string> data;
  for (int t = 0; t < kThreads; ++t) data.emplace_back(200000, static_cast<char>('a' + t));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) callbacks.OnUsersUpdate(data[t]);
    });
  }
  for (int i = 0; i < kLines; ++i) Handle(R"({"cmd":"get_state","id":1})");
  for (auto& t : threads) t.join();

  std::vector<std::string> allowed = {Reply(R"("id":1,"ok":true,"data":"3")")};
  for (const auto& d : data) {
    allowed.push_back(Event(R"("event":"users_update","data":")" + d + "\""));
  }
  std::string_view rest = Output();
  int lines = 0;
  for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
    const std::string_view line = rest.substr(0, nl + 1);
    rest.remove_prefix(nl + 1);
    ASSERT_NE(std::find(allowed.begin(), allowed.end(), line), allowed.end()) << "line " << lines;
    ++lines;
  }
  EXPECT_EQ(rest, "");
  EXPECT_EQ(lines, kThreads * kLines + kLines);
}

// The whole front on the program's own client, driven through pipes.
TEST(Run, AnswersOnItsOwnClientAndReturnsZeroAtTheEnd) {
  internal::capturedPipe out;
  internal::feedingPipe in(
      "{\"cmd\":\"get_state\",\"id\":1}\n"
      "{\"cmd\":\"nope\",\"id\":2}\n"
      "{\"cmd\":\"send_voice\",\"opus_b64\":\"AQID\"}\n"
      "{\"cmd\":\"advance_voice_sequence\"}\n"
      "{\"cmd\":\"get_users\",\"id\":3}\n");
  EXPECT_EQ(bridge::Run(in.read_fd(), out.write_fd()), 0);
  EXPECT_EQ(out.Finish(), Reply(R"("id":1,"ok":true,"data":"0")") +
                              Reply(R"("id":2,"ok":false,"error":"unknown command: nope")") +
                              Reply(R"("id":3,"ok":true,"data":"[]")"));
}

}  // namespace
}  // namespace desktopbridge::bridge
