/*
 * Keeps the user's identity, an EC P-256 key with a self-signed certificate, as one PEM file in
 * the store directory, with a fingerprint file beside it. Store serialises its public calls on one
 * mutex, and the *Locked helpers assume it is held. Loading runs ReadSmallFile, then
 * ParseIdentityPem, then Describe. Making runs key generation, then ToPem, then writeLocked.
 * Import runs ParsePkcs12, then ParseIdentityPem, then writeLocked, while export re-reads the PEM
 * and seals it as PKCS#12. Buffers that held key text are wiped with OPENSSL_cleanse after use.
 */
#include "client/desktop/src/platform/identity/identity.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace desktop::platform::identity {
namespace {

namespace fs = std::filesystem;

// Twenty years counted as 20 × 365 days, which is 631,152,000 seconds; leap days are ignored.
constexpr long kValiditySeconds = 20L * 365 * 24 * 3600;

// There is one overload per OpenSSL type, so Owned<T> picks the matching free. The stack overload
// also frees every certificate the stack holds.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(PKCS12* p) const { PKCS12_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// BIO_new_mem_buf does not copy, so `bytes` must outlive the returned BIO.
Owned<BIO> ReadOnlyBio(std::string_view bytes) {
  return Owned<BIO>(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string TimeText(const ASN1_TIME* t) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || ASN1_TIME_print(bio.get(), t) != 1) return "";
  return BioText(bio.get());
}

// The fingerprint is the SHA-256 digest in lowercase hex, two characters per byte from its high
// and low nibbles: 0xA3 becomes "a3", and 32 bytes give 64 characters. Any field whose step fails
// stays empty.
Certificate Describe(X509* x) {
  Certificate c;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(x, EVP_sha256(), md, &n) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < n; ++i) {
      c.sha256 += kHex[md[i] >> 4];
      c.sha256 += kHex[md[i] & 15];
    }
  }
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (bio != nullptr && X509_NAME_print_ex(bio.get(), X509_get_subject_name(x), 0, XN_FLAG_RFC2253) >= 0) {
    c.subject = BioText(bio.get());
  }
  c.not_before = TimeText(X509_get0_notBefore(x));
  c.not_after = TimeText(X509_get0_notAfter(x));
  return c;
}

// The certificate and key as the identity file's PEM text.
Result<Pem> ToPem(X509* cert, EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // The certificate is written first and the unencrypted key after it. ParseIdentityPem and Export
  // read the two in that same order from one BIO.
  if (bio == nullptr || PEM_write_bio_X509(bio.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("The certificate could not be written out.");
  }
  Pem pem;
  pem.text = BioText(bio.get());
  // the memory BIO's copy of the key goes as well
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  if (n > 0) OPENSSL_cleanse(data, static_cast<std::size_t>(n));
  return pem;
}

// Reads a whole outside file, refusing one over kMaxFileBytes.
Result<std::string> ReadSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("The file " + path.string() + " could not be opened: " + std::strerror(errno));
  // Asking for one byte more than the limit is what reveals an oversized file without reading all
  // of it. With a limit of N, a file of N bytes passes and one of N+1 bytes fails.
  std::string bytes(kMaxFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxFileBytes) return Fail("The file " + path.string() + " is too large to be a certificate.");
  return bytes;
}

// Writes `bytes` to `path` with mode 0600: through a fresh file beside it,
// renamed over the old one, so that a failure leaves the old file whole.
Status WritePrivateFile(const fs::path& path, std::string_view bytes) {
  // A stale ".new" file is removed first, because O_EXCL would otherwise refuse to create it.
  // O_NOFOLLOW refuses to open the temporary name when it is a symbolic link.
  const fs::path tmp = path.string() + ".new";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("The file " + path.string() + " could not be written: " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // fsync runs before the rename so the new contents are on disk before they replace the old file.
  // errno is saved here because close may change it.
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  // Rename replaces the old file in one step. The error text uses rename's errno when the writing
  // went well, and the saved one otherwise.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Fail("The file " + path.string() + " could not be written: " + std::strerror(ok ? errno : err));
  }
  return Ok();
}

// Files from other clients are often sealed with the older PKCS#12
// ciphers, which OpenSSL 3 keeps in its legacy provider.
void LoadLegacyCiphers() {
  // loaded once for the program's life, and held (not unloaded) to its end
  static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Once a provider is loaded explicitly, OpenSSL 3 stops loading "default" implicitly, so it is
  // loaded here as well. Function statics run once, and thread-safely.
  static OSSL_PROVIDER* const fallback = OSSL_PROVIDER_load(nullptr, "default");
  // Clears errors from a load that failed (no legacy provider, for example) so they do not surface
  // in later calls on this thread.
  ERR_clear_error();
  (void)legacy;
  (void)fallback;
}

}  // namespace

Pem::~Pem() {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// Outside data is refused by size before any parsing. A wrong passphrase is told apart from data
// that is not PKCS#12 by checking the MAC first. ERR_clear_error follows each OpenSSL step whose
// failure is handled here, so the thread's error queue is left empty.
Result<Pem> ParsePkcs12(std::string_view bytes, std::string_view passphrase) {
  LoadLegacyCiphers();
  if (bytes.size() > kMaxFileBytes) return Fail(std::string(kNotPkcs12));
  const std::string pass(passphrase);
  Owned<BIO> in = ReadOnlyBio(bytes);
  Owned<PKCS12> p12(in != nullptr ? d2i_PKCS12_bio(in.get(), nullptr) : nullptr);
  ERR_clear_error();
  if (p12 == nullptr) return Fail(std::string(kNotPkcs12));
  // A file without a MAC skips this check, and a failure of PKCS12_parse below is also reported as
  // a wrong passphrase.
  if (PKCS12_mac_present(p12.get()) && PKCS12_verify_mac(p12.get(), pass.c_str(), static_cast<int>(pass.size())) != 1) {
    ERR_clear_error();
    return Fail(std::string(kWrongPassphrase));
  }
  EVP_PKEY* key_raw = nullptr;
  X509* cert_raw = nullptr;
  STACK_OF(X509)* chain_raw = nullptr;
  const int parsed = PKCS12_parse(p12.get(), pass.c_str(), &key_raw, &cert_raw, &chain_raw);
  // All three are wrapped at once so they are freed on every return path. The chain is not used
  // after this.
  Owned<EVP_PKEY> key(key_raw);
  Owned<X509> cert(cert_raw);
  Owned<STACK_OF(X509)> chain(chain_raw);
  ERR_clear_error();
  if (parsed != 1) return Fail(std::string(kWrongPassphrase));
  if (key == nullptr) return Fail("The file holds no private key.");
  if (cert == nullptr) return Fail("The file holds no certificate for its key.");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("The file's private key does not belong to its certificate.");
  }
  return ToPem(cert.get(), key.get());
}

Result<Certificate> ParseIdentityPem(std::string_view text) {
  if (text.size() > kMaxFileBytes) return Fail("it is too large");
  Owned<BIO> in = ReadOnlyBio(text);
  // The key is read from the same BIO, after the certificate, so a file with the key first fails
  // with "no certificate".
  Owned<X509> cert(in != nullptr ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  Owned<EVP_PKEY> key(cert != nullptr ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (cert == nullptr) return Fail("it holds no certificate");
  if (key == nullptr) return Fail("it holds no private key after the certificate");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("its private key does not belong to its certificate");
  }
  return Describe(cert.get());
}

Store::Store(fs::path dir) : dir_(std::move(dir)) {}

Loaded Store::Load() {
  std::lock_guard<std::mutex> lock(mu_);
  return loadLocked();
}

Loaded Store::LoadOrMake() {
  std::lock_guard<std::mutex> lock(mu_);
  Loaded loaded = loadLocked();
  // Making happens only when there is no identity and no fingerprint. kMissing and kDamaged come
  // back as they are, so a lost or broken identity is never silently replaced.
  if (loaded.state != State::kNone) return loaded;
  auto made = makeLocked();
  if (!made.ok()) {
    // A failed make is reported as kMissing, with the reason as its problem.
    loaded.state = State::kMissing;
    loaded.problem = made.error();
    return loaded;
  }
  loaded.state = State::kReady;
  loaded.certificate = std::move(made).value();
  return loaded;
}

Loaded Store::loadLocked() {
  Loaded out;
  const fs::path file = identity_path();
  std::error_code ec;
  // When neither file exists, `out` is returned as default-constructed. A fingerprint file without
  // an identity file means the identity was lost, so the state is kMissing.
  if (!fs::exists(file, ec)) {
    if (fs::exists(dir_ / kFingerprintFile, ec)) {
      out.state = State::kMissing;
      out.problem = "Your identity file " + file.string() + " is missing.";
    }
    return out;
  }
  auto text = ReadSmallFile(file);
  auto cert = text.ok() ? ParseIdentityPem(text.value()) : Result<Certificate>(Fail(text.error()));
  // The PEM text, which includes the private key, is wiped whether it parsed or not.
  if (text.ok()) OPENSSL_cleanse(text.value().data(), text.value().size());
  if (!cert.ok()) {
    out.state = State::kDamaged;
    out.problem = "Your identity file " + file.string() + " is damaged: " + cert.error() + ".";
    return out;
  }
  out.state = State::kReady;
  out.certificate = std::move(cert).value();
  return out;
}

Status Store::writeLocked(const Pem& pem, const Certificate& cert) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return Fail("The folder " + dir_.string() + " could not be made: " + ec.message());
  // chmod runs even when the folder already existed, so an older, wider mode is narrowed to 0700.
  if (::chmod(dir_.c_str(), 0700) != 0) {
    return Fail("The folder " + dir_.string() + " could not be closed to others: " + std::strerror(errno));
  }
  Status written = WritePrivateFile(identity_path(), pem.text);
  if (!written.ok()) return written;
  // The fingerprint, the hex SHA-256 plus a line feed, is written only once the identity file has
  // been written.
  return WritePrivateFile(dir_ / kFingerprintFile, cert.sha256 + "\n");
}

Result<Certificate> Store::Make() {
  std::lock_guard<std::mutex> lock(mu_);
  return makeLocked();
}

Result<Certificate> Store::makeLocked() {
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Owned<X509> cert(X509_new());
  if (key == nullptr || cert == nullptr) return Fail("A new identity could not be made.");
  unsigned char serial[16];
  // Sixteen random bytes make the serial. Clearing the top bit keeps the DER integer positive: a
  // first byte of 0xF0 becomes 0x70.
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail("A new identity could not be made.");
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_set = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The && chain stops at the first failing step. Subject and issuer are the same name, and the
  // certificate is signed with its own key, which makes it self-signed.
  const bool ok = serial_set && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) != nullptr &&
                  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KIVO"),
                                             -1, -1, 0) == 1 &&
                  X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
                  X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  ERR_clear_error();
  if (!ok) return Fail("A new identity could not be made.");
  auto pem = ToPem(cert.get(), key.get());
  if (!pem.ok()) return Fail(pem.error());
  Certificate described = Describe(cert.get());
  Status written = writeLocked(pem.value(), described);
  if (!written.ok()) return Fail(written.error());
  return described;
}

Status Store::Export(const fs::path& path, std::string_view passphrase) {
  // An empty passphrase is refused before the lock is taken.
  if (passphrase.empty()) return Fail("Choose a passphrase to protect the exported file.");
  std::lock_guard<std::mutex> lock(mu_);
  // The identity is read from the file again rather than kept in memory, and that text is wiped
  // right after parsing.
  auto text = ReadSmallFile(identity_path());
  if (!text.ok()) return Fail("You have no identity to export.");
  Owned<BIO> in = ReadOnlyBio(text.value());
  Owned<X509> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  Owned<EVP_PKEY> key(cert != nullptr ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  OPENSSL_cleanse(text.value().data(), text.value().size());
  ERR_clear_error();
  if (key == nullptr) return Fail("Your identity file is damaged; there is nothing to export.");
  const std::string pass(passphrase);
  // OpenSSL 3's defaults: AES-256-CBC with PBKDF2 for both the key and the
  // certificate, and a SHA-256 MAC.
  Owned<PKCS12> p12(PKCS12_create(pass.c_str(), "KIVO", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0));
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  if (p12 == nullptr || out == nullptr || i2d_PKCS12_bio(out.get(), p12.get()) != 1) {
    ERR_clear_error();
    return Fail("The identity could not be sealed for export.");
  }
  // The sealed file is written through WritePrivateFile, so it gets mode 0600 and replaces any
  // earlier file in one step.
  return WritePrivateFile(path, BioText(out.get()));
}

Result<Certificate> Store::Import(const fs::path& path, std::string_view passphrase) {
  // All parsing and checking happens before the lock, so only the writing holds it, and a bad file
  // leaves the stored identity untouched.
  auto bytes = ReadSmallFile(path);
  if (!bytes.ok()) return Fail(bytes.error());
  auto pem = ParsePkcs12(bytes.value(), passphrase);
  if (!pem.ok()) return Fail(pem.error());
  // Parsing the converted PEM again yields the Certificate description and repeats the
  // key-and-certificate check.
  auto cert = ParseIdentityPem(pem.value().text);
  if (!cert.ok()) return Fail("The file's certificate could not be read: " + cert.error() + ".");
  std::lock_guard<std::mutex> lock(mu_);
  Status written = writeLocked(pem.value(), cert.value());
  if (!written.ok()) return Fail(written.error());
  return std::move(cert).value();
}

}  // namespace desktop::platform::identity
