// kivo-bridge presenting the client's own certificate to a murmurd that
// requires one: refused without it, known by it once registered.
#include <fstream>
#include <sstream>

#include "client/desktopbridge/integration/suite.h"

namespace kivo::integration {
namespace {

// murmurd's Reject reasons, as the error event carries them.
constexpr const char* kNoCertificate = "unknown network A certificate is required to connect to this server";
constexpr const char* kNameTaken = "unknown network Wrong certificate or password for existing user";

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFileText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class BridgeIdentity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new CertAuthority();
    dir_ = new TempDir("kivo-identity");
    MurmurOptions options;
    options.autoban = false;
    options.cert_required = true;
    server_ = new MurmurServer(*ca_, options);
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    delete ca_;
  }

  static Json ConnectWith(std::int64_t id, const std::string& name, const std::string& cert_file) {
    Json r = ConnectRequest(id, server_->port(), name);
    if (!cert_file.empty()) r["client_cert_file"] = cert_file;
    return r;
  }

  // Connects `bridge` as `name` presenting `cert_file` and waits for state 3.
  static void ConnectOrFail(BridgeProcess& bridge, const std::string& name, const std::string& cert_file,
                            std::int64_t id) {
    auto reply = bridge.Request(ConnectWith(id, name, cert_file));
    ASSERT_TRUE(reply) << bridge.Transcript();
    ASSERT_TRUE(reply->json.value("ok", false)) << reply->text;
    ASSERT_TRUE(bridge.WaitForState(3, 20s)) << bridge.Transcript() << server_->Log();
  }

  // The first error event after the read position and the state 4 after it.
  static std::string RefusalOf(BridgeProcess& bridge) {
    auto error = bridge.WaitForEvent("error", 20s);
    if (!error) return "(no error event) " + bridge.Transcript();
    EXPECT_TRUE(bridge.WaitForState(4)) << bridge.Transcript();
    return error->json.value("message", "");
  }

  static std::int64_t UserIdOf(BridgeProcess& bridge, const std::string& name, std::int64_t id) {
    auto users = bridge.Request(Cmd("get_users", id));
    if (!users) return -1;
    return FindByName(DataJson(*users), name).value("UserID", std::int64_t{-1});
  }

  static inline CertAuthority* ca_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline MurmurServer* server_ = nullptr;
};

TEST_F(BridgeIdentity, ARequiredCertificateIsPresentedOrTheServerRefuses) {
  const std::string cert = MakeClientIdentity(*dir_, "dana");
  auto bridge = StartBridge(ca_->ca_file());
  auto reply = bridge->Request(ConnectWith(1, "dana", ""));
  ASSERT_TRUE(reply && reply->json.value("ok", false)) << bridge->Transcript();
  EXPECT_EQ(RefusalOf(*bridge), kNoCertificate);
  ASSERT_TRUE(bridge->WaitForState(0)) << bridge->Transcript();

  bridge->Skip();
  ConnectOrFail(*bridge, "dana", cert, 2);
  bridge->Request(Cmd("disconnect", 3));
  // the next connect without the member presents nothing again
  bridge->Skip();
  ASSERT_TRUE(bridge->Request(ConnectWith(4, "dana", "")));
  EXPECT_EQ(RefusalOf(*bridge), kNoCertificate);
  ExpectOrderlyEnd(*bridge);
}

// A file that does not load fails the dial before anything is sent, and its
// contents never show on a line.
TEST_F(BridgeIdentity, AClientCertificateThatDoesNotLoadFailsTheDial) {
  const std::string pem = MakeClientIdentity(*dir_, "broken");
  const std::string text = ReadFileText(pem);
  const std::string key_only = dir_->File("key-only.pem");
  WriteFileText(key_only, text.substr(text.find("-----BEGIN PRIVATE KEY")));
  const std::string cert_only = dir_->File("cert-only.pem");
  WriteFileText(cert_only, text.substr(0, text.find("-----BEGIN PRIVATE KEY")));
  const std::string garbage = dir_->File("garbage.pem");
  WriteFileText(garbage, "not a certificate at all\n");
  const std::string other = MakeClientIdentity(*dir_, "other");
  const std::string other_text = ReadFileText(other);
  const std::string mismatched = dir_->File("mismatched.pem");
  WriteFileText(mismatched, text.substr(0, text.find("-----BEGIN PRIVATE KEY")) +
                                other_text.substr(other_text.find("-----BEGIN PRIVATE KEY")));
  const std::string key_body = text.substr(text.find("-----BEGIN PRIVATE KEY") + 28, 40);

  auto bridge = StartBridge(ca_->ca_file());
  bridge->Request(Json{{"cmd", "set_voice_debug"}, {"id", 1}, {"enabled", true}});
  std::int64_t id = 10;
  for (const std::string& file : {dir_->File("missing.pem"), key_only, cert_only, garbage, mismatched}) {
    SCOPED_TRACE(file);
    bridge->Skip();
    auto reply = bridge->Request(ConnectWith(++id, "erin", file));
    ASSERT_TRUE(reply) << bridge->Transcript();
    EXPECT_FALSE(reply->json.value("ok", true)) << reply->text;
    const std::string error = reply->json.value("error", "");
    EXPECT_TRUE(error.starts_with("tls: client certificate " + file + ": ")) << error;
  }
  bridge->CloseStdin();
  EXPECT_EQ(bridge->WaitExit(15s), 0);
  EXPECT_EQ(bridge->Transcript().find(key_body), std::string::npos);
  for (const auto& line : bridge->StderrLines()) EXPECT_EQ(line.find(key_body), std::string::npos) << line;
}

// A registered user is known by the certificate: the UserID comes back on a
// reconnect, and the name is kept from anyone else.
TEST_F(BridgeIdentity, RegisteringKeepsTheUserAndTheName) {
  const std::string mine = MakeClientIdentity(*dir_, "frank");
  const std::string theirs = MakeClientIdentity(*dir_, "impostor");
  auto bridge = StartBridge(ca_->ca_file());
  ConnectOrFail(*bridge, "frank", mine, 1);
  EXPECT_EQ(UserIdOf(*bridge, "frank", 2), 0) << "not registered yet";
  auto asked = bridge->Request(Cmd("register_self", 3));
  ASSERT_TRUE(asked) << bridge->Transcript();
  EXPECT_EQ(asked->text, R"({"type":"response","id":3,"ok":true})");
  auto registered = bridge->WaitFor([](const OutputLine& l) {
    return l.IsEvent("users_update") && FindByName(DataJson(l), "frank").value("UserID", 0) > 0;
  });
  ASSERT_TRUE(registered) << bridge->Transcript() << server_->Log();
  const std::int64_t user_id = FindByName(DataJson(*registered), "frank").value("UserID", std::int64_t{0});

  bridge->Request(Cmd("disconnect", 4));
  bridge->Skip();
  ConnectOrFail(*bridge, "frank", mine, 5);
  EXPECT_EQ(UserIdOf(*bridge, "frank", 6), user_id);

  // Another certificate under the name, from the same address: refused, and
  // the registered user stays (unregistered, murmurd would take the newcomer
  // as the user's ghost and push the first off).
  auto other = StartBridge(ca_->ca_file());
  ASSERT_TRUE(other->Request(ConnectWith(1, "frank", theirs)));
  EXPECT_EQ(RefusalOf(*other), kNameTaken) << server_->Log();
  ExpectOrderlyEnd(*other);
  auto state = bridge->Request(Cmd("get_state", 8));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->json.value("data", ""), "3") << bridge->Transcript();
  EXPECT_FALSE(bridge->WaitFor([](const OutputLine& l) { return l.State() == 0 || l.State() == 4; }, 0ms));
  // nor does it take the name while the user is away
  bridge->Request(Cmd("disconnect", 9));
  auto later = StartBridge(ca_->ca_file());
  ASSERT_TRUE(later->Request(ConnectWith(1, "frank", theirs)));
  EXPECT_EQ(RefusalOf(*later), kNameTaken);
  ExpectOrderlyEnd(*later);
  ExpectOrderlyEnd(*bridge);
}

TEST_F(BridgeIdentity, RegisteringOutsideAConnectionIsRefused) {
  auto bridge = StartBridge(ca_->ca_file());
  auto asked = bridge->Request(Cmd("register_self", 1));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->text, R"({"type":"response","id":1,"ok":false,"error":"mumblelib: not connected"})");
  ExpectOrderlyEnd(*bridge);
}

}  // namespace
}  // namespace kivo::integration
