// The user's own identity: the client certificate and private key that
// servers know the user by. Made once (self-signed, EC P-256, subject
// "CN=KIVO", no personal data, valid for twenty years), kept in one PEM file
// of the program's data folder readable by the user alone (file 0600, folder
// 0700), beside a small file with its fingerprint that remembers that one
// was made. A damaged or missing identity file is reported and never
// replaced by itself: only Make or Import, which the user chooses, write it.
//
// The key never leaves this module except as the file the sidecar reads and
// as a PKCS#12 file sealed with the user's passphrase. Errors are
// platform::Result texts written for people; they never hold key material.
// A Store serializes its own operations: any thread may call it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "client/desktop/src/platform/result.h"

namespace desktop::platform::identity {

inline constexpr std::string_view kIdentityFile = "identity.pem";
inline constexpr std::string_view kFingerprintFile = "identity.sha256";
// Outside files larger than this are refused unread.
inline constexpr std::size_t kMaxFileBytes = 1 << 20;

// What the user may see of a certificate.
struct Certificate {
  std::string sha256;      // of the DER bytes, 64 lowercase hex digits
  std::string subject;     // RFC 2253
  std::string not_before;  // as "Dec 16 04:06:08 2026 GMT"
  std::string not_after;
  bool operator==(const Certificate&) const = default;
};

enum class State {
  kNone,     // never made: the first start makes one
  kReady,    // the file loads and its key matches its certificate
  kMissing,  // one was made, and its file is gone
  kDamaged,  // the file is there and does not load
};

struct Loaded {
  State state = State::kNone;
  Certificate certificate;  // with kReady
  std::string problem;      // with kMissing and kDamaged: what is wrong, for the status line
};

// A certificate and its key as PEM text (certificate first), the form the
// identity file holds. The text is wiped when the value goes.
struct Pem {
  Pem() = default;
  Pem(const Pem&) = delete;
  Pem& operator=(const Pem&) = delete;
  Pem(Pem&& other) noexcept : text(std::move(other.text)) { other.text.clear(); }
  ~Pem();
  std::string text;
};

// Decoders of outside files (fuzzed). A PKCS#12 file from KIVO or another
// client, opened with `passphrase`; it must hold one certificate and the key
// that matches it. Fails with kNotPkcs12, kWrongPassphrase or a text naming
// what is missing.
inline constexpr std::string_view kNotPkcs12 = "The file is not a PKCS#12 certificate file.";
inline constexpr std::string_view kWrongPassphrase = "The passphrase does not open this file.";
Result<Pem> ParsePkcs12(std::string_view bytes, std::string_view passphrase);
// The identity file's text: a certificate followed by its matching key.
Result<Certificate> ParseIdentityPem(std::string_view text);

class Store {
 public:
  // `dir` is the program's data folder ($XDG_DATA_HOME/io.kivo.voicechat.client).
  explicit Store(std::filesystem::path dir);

  std::filesystem::path identity_path() const { return dir_ / kIdentityFile; }

  // What is there now; writes nothing.
  Loaded Load();
  // Load, but when no identity was ever made, makes one first (the first
  // start).
  Loaded LoadOrMake();
  // Makes a new identity in place of whatever is there.
  Result<Certificate> Make();
  // Writes the identity as a PKCS#12 file at `path` (mode 0600) sealed with
  // `passphrase` (which must not be empty).
  Status Export(const std::filesystem::path& path, std::string_view passphrase);
  // Replaces the identity with the one in the PKCS#12 file at `path`; on any
  // failure nothing is changed.
  Result<Certificate> Import(const std::filesystem::path& path, std::string_view passphrase);

 private:
  Loaded loadLocked();
  Result<Certificate> makeLocked();
  Status writeLocked(const Pem& pem, const Certificate& cert);

  std::mutex mu_;
  std::filesystem::path dir_;
};

}  // namespace desktop::platform::identity
