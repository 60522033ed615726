// The identity's page commands end to end: the real kivo-bridge presenting
// the store's certificate to a murmurd that requires one, registering, and
// the identity carried through an export and an import.
#include "client/desktop/src/lib/identity_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/lib/testing/trusting_ca.h"
#include "client/desktop/src/platform/file_chooser.h"
#include "client/desktop/src/platform/identity/identity.h"

namespace desktop::lib {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Answers each Choose with the next path given (none: the user cancels).
class ScriptedChooser final : public platform::FileChooser {
 public:
  void Answer(std::optional<std::string> path) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(path));
  }
  std::vector<platform::FileChoice> kinds() const {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  std::optional<std::string> Choose(platform::FileChoice kind, const std::string&, const std::string&) override {
    std::lock_guard lock(mu_);
    kinds_.push_back(kind);
    if (answers_.empty()) return std::nullopt;
    auto next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::optional<std::string>> answers_;
  std::vector<platform::FileChoice> kinds_;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class IdentityCommands : public testing::TrustingTestCa {
 protected:
  static void SetUpTestSuite() {
    TrustingTestCa::SetUpTestSuite();
    kivo::testing::MurmurOptions options;
    options.autoban = false;
    options.cert_required = true;
    server_ = new kivo::testing::MurmurServer(*ca_, options);
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    TrustingTestCa::TearDownTestSuite();
  }

  IdentityCommands() {
    dir_.Install(KIVO_BRIDGE_PATH);
    store_->LoadOrMake();
    host_.app()->state().Manage(store_);
    host_.app()->state().Manage<platform::FileChooser>(chooser_);
  }

  testing::Answer Call(const std::string& name, json args = json::object()) {
    auto answer = testing::Call(host_.app(), name, std::move(args));
    EXPECT_TRUE(answer) << name << " was not answered";
    return answer.value_or(testing::Answer{});
  }
  void Connect(const std::string& name) {
    const std::size_t before = Connected();
    auto answer =
        Call("kivo_connect", {{"host", "127.0.0.1"}, {"port", server_->port()}, {"username", name}, {"password", ""}});
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    ASSERT_TRUE(host_.events().WaitFor(
        [](const json& e) { return e.value("event", "") == "state_change" && e.value("state", 0) == 3; }, 20s, before))
        << server_->Log();
  }
  std::size_t Connected() const {
    return host_.events().Count(
        [](const json& e) { return e.value("event", "") == "state_change" && e.value("state", 0) == 3; });
  }
  void Disconnect() {
    const auto ended = [](const json& e) { return e.value("event", "") == "state_change" && !e.contains("state"); };
    const std::size_t before = host_.events().Count(ended);
    EXPECT_TRUE(Call("kivo_disconnect").resolved);
    EXPECT_TRUE(host_.events().WaitFor(ended, 10s, before));
  }
  // The own user's UserID once it is not 0, polled through kivo_get_users.
  std::int64_t RegisteredId(const std::string& name) {
    for (int i = 0; i < 150; ++i) {
      auto users = Call("kivo_get_users");
      if (users.value.is_array()) {
        for (const json& u : users.value) {
          if (u.value("Name", "") == name && u.value("UserID", 0) > 0) return u.value("UserID", 0);
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  }

  static inline kivo::testing::MurmurServer* server_ = nullptr;
  kivo::testing::TempDir data_{"kivo-identity-data"};
  std::shared_ptr<platform::identity::Store> store_ =
      std::make_shared<platform::identity::Store>(fs::path(data_.path()) / "io.kivo.voicechat.client");
  std::shared_ptr<ScriptedChooser> chooser_ = std::make_shared<ScriptedChooser>();
  bridge::testing::ProgramDir dir_;
  testing::ProgramHost host_{dir_.path()};
};

TEST_F(IdentityCommands, TheIdentityIsPresentedRegisteredAndCarriedToAFreshFolder) {
  const json mine = Call("kivo_identity").value;
  ASSERT_EQ(mine.value("state", ""), "ready") << mine.dump();
  EXPECT_EQ(mine.value("subject", ""), "CN=KIVO");
  EXPECT_EQ(mine.value("sha256", "").size(), 64u);
  EXPECT_FALSE(mine.value("notAfter", "").empty());

  Connect("alice");
  EXPECT_TRUE(Call("kivo_register").resolved);
  const std::int64_t user_id = RegisteredId("alice");
  ASSERT_GT(user_id, 0) << server_->Log();
  Disconnect();

  const std::string file = data_.File("alice.p12");
  chooser_->Answer(file);
  const auto exported = Call("kivo_identity_export", {{"passphrase", "two words"}});
  ASSERT_TRUE(exported.resolved) << exported.value.dump();
  EXPECT_EQ(exported.value, (json{{"path", file}}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // a fresh data folder makes an identity of its own, which murmurd does not
  // take for alice's
  const std::string key = ReadAll(store_->identity_path());
  fs::remove(store_->identity_path());
  fs::remove(store_->identity_path().parent_path() / platform::identity::kFingerprintFile);
  ASSERT_EQ(store_->LoadOrMake().state, platform::identity::State::kReady);
  EXPECT_NE(Call("kivo_identity").value.value("sha256", ""), mine.value("sha256", ""));

  chooser_->Answer(file);
  const auto wrong = Call("kivo_identity_import", {{"passphrase", "one word"}});
  EXPECT_FALSE(wrong.resolved);
  EXPECT_EQ(wrong.value, platform::identity::kWrongPassphrase);
  chooser_->Answer(file);
  const auto imported = Call("kivo_identity_import", {{"passphrase", "two words"}});
  ASSERT_TRUE(imported.resolved) << imported.value.dump();
  EXPECT_EQ(imported.value, mine);

  Connect("alice");
  EXPECT_EQ(RegisteredId("alice"), user_id) << "murmurd knows the user again";
  Disconnect();

  // no event, diagnostic line included, carries the key
  const std::string body = key.substr(key.find("-----BEGIN PRIVATE KEY") + 28, 48);
  for (const std::string& text : host_.events().Texts()) EXPECT_EQ(text.find(body), std::string::npos) << text;
  EXPECT_EQ(chooser_->kinds(),
            (std::vector<platform::FileChoice>{platform::FileChoice::kSave, platform::FileChoice::kOpen,
                                               platform::FileChoice::kOpen}));
}

// Whatever goes wrong, the identity stays as it was: a cancelled chooser
// answers null, a passphrase-less export asks for none.
TEST_F(IdentityCommands, ACancelledOrRefusedStepChangesNothing) {
  const std::string before = ReadAll(store_->identity_path());
  const struct {
    const char* command;
    json args;
    bool resolved;
    json value;
  } kCases[] = {
      {"kivo_identity_export", {{"passphrase", "p"}}, true, nullptr},
      {"kivo_identity_import", {{"passphrase", "p"}}, true, nullptr},
      {"kivo_identity_export", {{"passphrase", ""}}, false, "Choose a passphrase to protect the exported file."},
      {"kivo_identity_export", json::object(), false,
       "invalid args `passphrase` for command `kivo_identity_export`: command kivo_identity_export missing required "
       "key passphrase"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command + c.args.dump());
    const auto answer = Call(c.command, c.args);
    EXPECT_EQ(answer.resolved, c.resolved);
    EXPECT_EQ(answer.value, c.value);
    EXPECT_EQ(ReadAll(store_->identity_path()), before);
  }
  // a file that is not PKCS#12 (the identity file itself)
  chooser_->Answer(store_->identity_path().string());
  const auto wrong_kind = Call("kivo_identity_import", {{"passphrase", "p"}});
  EXPECT_FALSE(wrong_kind.resolved);
  EXPECT_EQ(wrong_kind.value, platform::identity::kNotPkcs12);
  EXPECT_EQ(ReadAll(store_->identity_path()), before);
  // a damaged identity is told, and kept until the user asks for a new one
  std::ofstream(store_->identity_path(), std::ios::trunc) << "x";
  const json damaged = Call("kivo_identity").value;
  EXPECT_EQ(damaged.value("state", ""), "damaged");
  EXPECT_NE(damaged.value("problem", "").find("is damaged"), std::string::npos) << damaged.dump();
  // and told to a page as it subscribes
  const std::size_t told = host_.events().Count(bridge::testing::IsEvent("identity_problem"));
  identity_listened(host_.app(), "kivo://event");
  auto problem = host_.events().WaitFor(bridge::testing::IsEvent("identity_problem"), 5s, told);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->value("message", ""), damaged.value("problem", ""));
  const json renewed = Call("kivo_identity_new").value;
  EXPECT_EQ(renewed.value("state", ""), "ready") << renewed.dump();
  // a sound identity is not told
  identity_listened(host_.app(), "kivo://event");
  EXPECT_EQ(Call("kivo_identity").value, renewed);
  EXPECT_EQ(host_.events().Count(bridge::testing::IsEvent("identity_problem")), told + 1);
}

TEST_F(IdentityCommands, RegisteringOutsideAConnectionIsRefused) {
  const auto answer = Call("kivo_register");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, "mumblelib: not connected");
}

}  // namespace
}  // namespace desktop::lib
