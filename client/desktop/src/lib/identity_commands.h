// The page commands of the user's own identity (the client certificate the
// platform's identity store keeps) and of registering with a server. The
// store and the file chooser are managed state placed at start-up; without
// them the commands fail with kNoIdentityStore.
#pragma once

#include "client/desktop/src/lib/sidecar_commands.h"

namespace desktop::lib {

inline constexpr const char* kNoIdentityStore = "no identity store";

// → the identity's state: {"state": "ready" | "none" | "missing" |
// "damaged"}, with "sha256", "subject", "notBefore" and "notAfter" when
// ready and "problem" (for the status line) when missing or damaged.
CommandResult kivo_identity(const Invocation& call);
// Makes a new identity in place of the current one (the page has asked the
// user); → the new state as kivo_identity gives it.
CommandResult kivo_identity_new(const Invocation& call);
// passphrase (text, not empty): asks for a file to save, writes the
// identity there as PKCS#12 sealed with it; → {"path": text}, or null when
// the user cancels.
CommandResult kivo_identity_export(const Invocation& call);
// passphrase (text): asks for a PKCS#12 file and replaces the identity with
// its certificate and key; → the new state as kivo_identity gives it, or
// null when the user cancels. A file that does not open changes nothing.
CommandResult kivo_identity_import(const Invocation& call);
// → "register_self"; null.
CommandResult kivo_register(const Invocation& call);

// When the page subscribes to "kivo://event" and the identity is missing or
// damaged, tells it so: {"event": "identity_problem", "message": the
// problem}, for the status line (a page that asks for nothing at start-up
// still learns it at once).
void identity_listened(const platform::AppHandle& app, const std::string& event);

// The identity file's path for "connect", when the store holds a valid one.
std::optional<std::string> identity_file_for_connect(const Invocation& call);

}  // namespace desktop::lib
