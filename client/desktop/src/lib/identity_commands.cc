#include "client/desktop/src/lib/identity_commands.h"

#include <algorithm>

#include "client/desktop/src/bridge/bridge.h"
#include "client/desktop/src/platform/file_chooser.h"
#include "client/desktop/src/platform/identity/identity.h"

namespace desktop::lib {
namespace {

using nlohmann::json;
namespace identity = platform::identity;

// The typed passphrase does not outlive the command.
struct Passphrase {
  std::string text;
  ~Passphrase() {
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  }
};

const char* StateName(identity::State state) {
  switch (state) {
    case identity::State::kReady: return "ready";
    case identity::State::kMissing: return "missing";
    case identity::State::kDamaged: return "damaged";
    case identity::State::kNone: break;
  }
  return "none";
}

json Describe(const identity::Loaded& loaded) {
  json out = {{"state", StateName(loaded.state)}};
  if (loaded.state == identity::State::kReady) {
    out["sha256"] = loaded.certificate.sha256;
    out["subject"] = loaded.certificate.subject;
    out["notBefore"] = loaded.certificate.not_before;
    out["notAfter"] = loaded.certificate.not_after;
  }
  if (!loaded.problem.empty()) out["problem"] = loaded.problem;
  return out;
}

identity::Store* StoreOf(const Invocation& call) { return call.app->state().Get<identity::Store>(); }

platform::FileChooser* ChooserOf(const Invocation& call) { return call.app->state().Get<platform::FileChooser>(); }

}  // namespace

CommandResult kivo_identity(const Invocation& call) {
  identity::Store* store = StoreOf(call);
  if (store == nullptr) return platform::Fail(kNoIdentityStore);
  return Describe(store->Load());
}

CommandResult kivo_identity_new(const Invocation& call) {
  identity::Store* store = StoreOf(call);
  if (store == nullptr) return platform::Fail(kNoIdentityStore);
  auto made = store->Make();
  if (!made.ok()) return platform::Fail(made.error());
  return Describe(store->Load());
}

CommandResult kivo_identity_export(const Invocation& call) {
  auto read = read_text(call, "passphrase");
  if (!read.ok()) return platform::Fail(read.error());
  Passphrase passphrase{std::move(read).value()};
  identity::Store* store = StoreOf(call);
  platform::FileChooser* chooser = ChooserOf(call);
  if (store == nullptr || chooser == nullptr) return platform::Fail(kNoIdentityStore);
  if (passphrase.text.empty()) return platform::Fail("Choose a passphrase to protect the exported file.");
  if (store->Load().state != identity::State::kReady) return platform::Fail("You have no identity to export.");
  auto path = chooser->Choose(platform::FileChoice::kSave, "Export your identity", "kivo-identity.p12");
  if (!path) return json(nullptr);
  platform::Status written = store->Export(*path, passphrase.text);
  if (!written.ok()) return platform::Fail(written.error());
  return json{{"path", *path}};
}

CommandResult kivo_identity_import(const Invocation& call) {
  auto read = read_text(call, "passphrase");
  if (!read.ok()) return platform::Fail(read.error());
  Passphrase passphrase{std::move(read).value()};
  identity::Store* store = StoreOf(call);
  platform::FileChooser* chooser = ChooserOf(call);
  if (store == nullptr || chooser == nullptr) return platform::Fail(kNoIdentityStore);
  auto path = chooser->Choose(platform::FileChoice::kOpen, "Import an identity", "");
  if (!path) return json(nullptr);
  auto imported = store->Import(*path, passphrase.text);
  if (!imported.ok()) return platform::Fail(imported.error());
  return Describe(store->Load());
}

CommandResult kivo_register(const Invocation& call) {
  auto reply = bridge::bridge_request(call.app, "register_self", json::object());
  if (!reply.ok()) return platform::Fail(reply.error());
  return json(nullptr);
}

void identity_listened(const platform::AppHandle& app, const std::string& event) {
  identity::Store* store = app->state().Get<identity::Store>();
  if (event != "kivo://event" || store == nullptr) return;
  const identity::Loaded loaded = store->Load();
  if (loaded.problem.empty()) return;
  (void)app->Emit(event, json{{"event", "identity_problem"}, {"message", loaded.problem}}.dump());
}

std::optional<std::string> identity_file_for_connect(const Invocation& call) {
  identity::Store* store = StoreOf(call);
  if (store == nullptr || store->Load().state != identity::State::kReady) return std::nullopt;
  return store->identity_path().string();
}

}  // namespace desktop::lib
