#include "client/desktopbridge/bridge/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace desktopbridge::bridge {

void PrintTo(const request& r, std::ostream* os) {
  *os << "{Cmd=" << testing::PrintToString(r.Cmd) << " ID=" << r.ID
      << " Host=" << testing::PrintToString(r.Host) << " Port=" << r.Port
      << " Username=" << testing::PrintToString(r.Username)
      << " Password=" << testing::PrintToString(r.Password) << " Mute=" << r.Mute
      << " Deaf=" << r.Deaf << " Enabled=" << r.Enabled
      << " OpusB64=" << testing::PrintToString(r.OpusB64) << " Target=" << r.Target
      << " TrustSha256=" << testing::PrintToString(r.TrustSha256) << "}";
}

namespace {

struct decodeCase {
  std::string line;
  std::function<void(request*)> want;  // how the decoded request differs from an empty one
};

void Check(const decodeCase& c) {
  SCOPED_TRACE(testing::PrintToString(c.line));
  request got;
  ASSERT_TRUE(DecodeRequest(c.line, &got));
  request want;
  c.want(&want);
  EXPECT_EQ(got, want);
}

const auto kEmpty = [](request*) {};

TEST(DecodeRequest, ReadsEveryField) {
  Check({R"({"cmd":"connect","id":12,"host":"h.example","port":64738,"username":"ann",)"
         R"("password":"pw","mute":true,"deaf":true,"enabled":true,"opus_b64":"AQID","target":30})",
         [](request* r) {
           r->Cmd = "connect", r->ID = 12, r->Host = "h.example", r->Port = 64738;
           r->Username = "ann", r->Password = "pw", r->Mute = r->Deaf = r->Enabled = true;
           r->OpusB64 = "AQID", r->Target = 30;
         }});
}

// Given, even empty, is told apart from not given (or null).
TEST(DecodeRequest, TrustSha256IsKeptWhenGiven) {
  const decodeCase cases[] = {
      {R"({"trust_sha256":"ab"})", [](request* r) { r->TrustSha256 = "ab"; }},
      {R"({"trust_sha256":""})", [](request* r) { r->TrustSha256 = ""; }},
      {R"({"TRUST_SHA256":"x","trust_sha256":null})", [](request* r) { r->TrustSha256 = "x"; }},
      {R"({"trust_sha256":null})", kEmpty},
  };
  for (const auto& c : cases) Check(c);
  request got;
  EXPECT_FALSE(DecodeRequest(R"({"trust_sha256":1})", &got));
}

TEST(DecodeRequest, EmptyAndNullRequests) {
  for (const char* line : {"{}", " { } ", "\t{}\r", "null", " null\t", "{\"id\":null}",
                           R"({"cmd":null,"mute":null,"port":null})"}) {
    Check({line, kEmpty});
  }
}

TEST(DecodeRequest, KeysMatchWithoutCase) {
  const decodeCase cases[] = {
      {R"({"CMD":"get_state","ID":7})", [](request* r) { r->Cmd = "get_state", r->ID = 7; }},
      {R"({"Cmd":"a","iD":-3})", [](request* r) { r->Cmd = "a", r->ID = -3; }},
      {R"({"OPUS_B64":"AA==","TaRgEt":1})", [](request* r) { r->OpusB64 = "AA==", r->Target = 1; }},
      // U+017F, the long s, folds to "s"
      {"{\"ho\xC5\xBFt\":\"h\",\"pa\xC5\xBF\xC5\xBFword\":\"p\"}",
       [](request* r) { r->Host = "h", r->Password = "p"; }},
      {R"({"u\u017fername":"u"})", [](request* r) { r->Username = "u"; }},
      // keys are decoded before they are matched
      {R"({"\u0063md":"x"})", [](request* r) { r->Cmd = "x"; }},
      // other look-alikes name nothing
      {"{\"c\xC3\xA7md\":\"x\",\"\xC4\xB1\x64\":4}", kEmpty},
      {R"({"cmd ":"x","_id":4,"ids":5})", kEmpty},
  };
  for (const auto& c : cases) Check(c);
}

TEST(DecodeRequest, LaterMembersWinInInputOrder) {
  const decodeCase cases[] = {
      {R"({"ID":1,"id":2})", [](request* r) { r->ID = 2; }},
      {R"({"id":2,"ID":1})", [](request* r) { r->ID = 1; }},
      {R"({"cmd":"a","Cmd":"b","CMD":"c"})", [](request* r) { r->Cmd = "c"; }},
      {R"({"mute":true,"MUTE":false})", kEmpty},
      // null changes nothing, wherever it comes
      {R"({"id":5,"id":null})", [](request* r) { r->ID = 5; }},
      {R"({"host":"h","HOST":null})", [](request* r) { r->Host = "h"; }},
      {R"({"mute":true,"mute":null})", [](request* r) { r->Mute = true; }},
  };
  for (const auto& c : cases) Check(c);
}

TEST(DecodeRequest, UnknownMembersAreSkippedWhateverTheirValue) {
  const decodeCase cases[] = {
      {R"({"x":1,"cmd":"a"})", [](request* r) { r->Cmd = "a"; }},
      {R"({"x":{"y":[1,2,{"z":null}],"w":"s"},"id":3})", [](request* r) { r->ID = 3; }},
      {R"({"x":1e400,"y":-0.5E+3,"z":123456789012345678901234567890})", kEmpty},
      {R"({"x":[[[[[]]]]],"y":{},"z":[],"w":"\ud800"})", kEmpty},
      {R"({"x" : [ 1 , { "a" : true } , false , null ] , "cmd" : "a" })",
       [](request* r) { r->Cmd = "a"; }},
      {"{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}", kEmpty},
  };
  for (const auto& c : cases) Check(c);
}

TEST(DecodeRequest, IntegersInTheSigned64BitRange) {
  const decodeCase cases[] = {
      {R"({"id":9223372036854775807})", [](request* r) { r->ID = INT64_MAX; }},
      {R"({"id":-9223372036854775808})", [](request* r) { r->ID = INT64_MIN; }},
      {R"({"id":-0})", kEmpty},
      {R"({"port":64738,"target":-1})", [](request* r) { r->Port = 64738, r->Target = -1; }},
  };
  for (const auto& c : cases) Check(c);
}

TEST(DecodeRequest, StringsDecodeEscapesAndRepairUTF8) {
  const struct {
    std::string json, text;
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\ud83d\ude00")", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xC3\xA9 \xF0\x9F\x8E\xA4\x7F\"", "caf\xC3\xA9 \xF0\x9F\x8E\xA4\x7F"},
      // unpaired surrogates
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      // each byte outside a valid UTF-8 sequence
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xC3\"", "\xEF\xBF\xBD"},
      {"\"\xE2\x82" "x\"", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"\"\xC0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    Check({"{\"cmd\":" + c.json + "}", [&](request* r) { r->Cmd = c.text; }});
  }
}

TEST(DecodeRequest, FailsTheWholeLine) {
  const std::string cases[] = {
      // not one JSON value
      "", " ", "\t\t", "{", "}", "{}}", "{}{}", "{} x", "{},", "nul", "nullnull", "null x",
      "\xEF\xBB\xBF{}", "{\xFF}", "{'cmd':'a'}", "{cmd:\"a\"}", R"({"cmd"})", R"({"cmd":})",
      R"({"cmd":"a",})", "{,}", R"({"cmd":"a" "id":1})", R"({"cmd":"a)", R"({"cmd":"\x"})",
      R"({"cmd":"\u12"})", R"({"cmd":"\u12g4"})", "{\"cmd\":\"a\tb\"}", "{\"cmd\":\"a\nb\"}",
      R"({"x":[1,]})", R"({"x":01})", R"({"x":tru})", R"({"x":{1:2}})", R"({"x":[})",
      R"({"x":-})", R"({"x":1.})", R"({"x":.5})", R"({"x":1e})", R"({"x":+1})", R"({"x":NaN})",
      R"({"x":"\ud800\u12"})",
      // not an object
      "[]", "5", "\"get_state\"", "true", R"([{"cmd":"get_state"}])",
      // a quoted port, and other wrong types
      R"({"cmd":"connect","port":"64738"})", R"({"id":"7"})", R"({"id":true})", R"({"id":[]})",
      R"({"id":{}})", R"({"mute":1})", R"({"mute":"true"})", R"({"deaf":0})", R"({"cmd":1})",
      R"({"cmd":true})", R"({"cmd":["a"]})", R"({"host":{}})",
      // integers with a fraction, an exponent or out of range
      R"({"id":1.0})", R"({"id":1e2})", R"({"id":1E2})", R"({"target":0.5})",
      R"({"id":9223372036854775808})", R"({"id":-9223372036854775809})",
      R"({"port":100000000000000000000})",
      // a bad value after a good one still fails
      R"({"cmd":"get_state","id":7,"ID":"8"})",
  };
  for (const auto& line : cases) {
    SCOPED_TRACE(testing::PrintToString(line));
    request got;
    EXPECT_FALSE(DecodeRequest(line, &got));
  }
}

}  // namespace
}  // namespace desktopbridge::bridge
