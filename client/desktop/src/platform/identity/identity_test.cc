#include "client/desktop/src/platform/identity/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "client/testing/murmur_fixture.h"

namespace desktop::platform::identity {
namespace {

namespace fs = std::filesystem;
using kivo::testing::RunCommand;
using kivo::testing::TempDir;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

unsigned Mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class IdentityStore : public ::testing::Test {
 protected:
  TempDir tmp_{"kivo-identity"};
  fs::path dir_ = fs::path(tmp_.path()) / "data" / "io.kivo.voicechat.client";
  Store store_{dir_};
};

TEST_F(IdentityStore, TheFirstStartMakesOneIdentityKeptForTheUserAlone) {
  Loaded first = store_.LoadOrMake();
  ASSERT_EQ(first.state, State::kReady) << first.problem;
  EXPECT_EQ(first.certificate.subject, "CN=KIVO");
  EXPECT_EQ(first.certificate.sha256, kivo::testing::Sha256Fingerprint(store_.identity_path()));
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(store_.identity_path()), 0600u);
  EXPECT_EQ(Mode(dir_ / kFingerprintFile), 0600u);
  // an EC P-256 key, which murmurd takes
  const std::string pem = ReadAll(store_.identity_path());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_free(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
  EVP_PKEY_free(key);
  BIO_free(bio);

  Loaded again = store_.LoadOrMake();
  EXPECT_EQ(again.state, State::kReady);
  EXPECT_EQ(again.certificate, first.certificate);
  EXPECT_EQ(ReadAll(store_.identity_path()), pem);
}

// Once an identity exists, a damaged or lost file is told and left for the
// user to replace.
TEST_F(IdentityStore, ADamagedOrMissingFileIsToldAndNeverReplaced) {
  const struct {
    const char* name;
    void (*spoil)(const fs::path& file);
    State state;
  } kCases[] = {
      {"removed", [](const fs::path& f) { fs::remove(f); }, State::kMissing},
      {"emptied", [](const fs::path& f) { WriteAll(f, ""); }, State::kDamaged},
      {"cut short", [](const fs::path& f) { WriteAll(f, ReadAll(f).substr(0, ReadAll(f).size() / 2)); },
       State::kDamaged},
      {"key gone",
       [](const fs::path& f) {
         const std::string t = ReadAll(f);
         WriteAll(f, t.substr(0, t.find("-----BEGIN PRIVATE KEY")));
       },
       State::kDamaged},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(store_.Make().ok(), true);
    c.spoil(store_.identity_path());
    const bool existed = fs::exists(store_.identity_path());
    const std::string spoiled = existed ? ReadAll(store_.identity_path()) : "";
    Loaded loaded = store_.LoadOrMake();
    EXPECT_EQ(loaded.state, c.state);
    EXPECT_NE(loaded.problem.find(store_.identity_path().string()), std::string::npos) << loaded.problem;
    EXPECT_EQ(fs::exists(store_.identity_path()), existed);
    if (existed) {
      EXPECT_EQ(ReadAll(store_.identity_path()), spoiled);
    }
  }
  auto fresh = store_.Make();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(store_.Load().state, State::kReady);
}

TEST_F(IdentityStore, AnExportImportsIntoAFreshFolderAsTheSameIdentity) {
  ASSERT_EQ(store_.LoadOrMake().state, State::kReady);
  const fs::path file = fs::path(tmp_.path()) / "me.p12";
  EXPECT_FALSE(store_.Export(file, "").ok()) << "an export is always sealed";
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(store_.Export(file, "correct horse").ok());
  EXPECT_EQ(Mode(file), 0600u);
  // the openssl command opens it as well
  EXPECT_EQ(RunCommand({"openssl", "pkcs12", "-in", file.string(), "-passin", "pass:correct horse", "-noout"}), 0);

  Store other(fs::path(tmp_.path()) / "other");
  auto imported = other.Import(file, "correct horse");
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ(imported.value(), store_.Load().certificate);
  EXPECT_EQ(other.Load().certificate, store_.Load().certificate);
}

// Files made by the openssl command, as another client's export would be:
// the current defaults and the older ciphers (RC2, 3DES) of legacy files.
TEST_F(IdentityStore, APkcs12FileMadeByOpensslImports) {
  const std::string pem = kivo::testing::MakeClientIdentity(tmp_, "theirs", "someone");
  const std::string base = tmp_.File("theirs");
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "default");
    const std::string p12 = base + (legacy ? "-legacy.p12" : ".p12");
    std::vector<std::string> argv = {"openssl",     "pkcs12", "-export", "-in",      base + ".crt", "-inkey",
                                     base + ".key", "-out",   p12,       "-passout", "pass:s3cret"};
    if (legacy) argv.push_back("-legacy");
    ASSERT_EQ(RunCommand(argv), 0);
    auto imported = store_.Import(p12, "s3cret");
    ASSERT_TRUE(imported.ok()) << imported.error();
    EXPECT_EQ(imported.value().sha256, kivo::testing::Sha256Fingerprint(base + ".crt"));
    EXPECT_EQ(imported.value().subject, "CN=someone");
    EXPECT_EQ(Mode(store_.identity_path()), 0600u);
  }
}

TEST_F(IdentityStore, AFailedImportChangesNothing) {
  ASSERT_EQ(store_.LoadOrMake().state, State::kReady);
  const std::string before = ReadAll(store_.identity_path());
  const fs::path good = fs::path(tmp_.path()) / "good.p12";
  ASSERT_TRUE(store_.Export(good, "right").ok());
  const std::string sealed = ReadAll(good);
  const std::string base = tmp_.File("nokey");
  kivo::testing::MakeClientIdentity(tmp_, "nokey");
  ASSERT_EQ(RunCommand({"openssl", "pkcs12", "-export", "-nokeys", "-in", base + ".crt", "-out", base + ".p12",
                        "-passout", "pass:right"}),
            0);
  WriteAll(tmp_.File("cut.p12"), sealed.substr(0, sealed.size() / 2));
  WriteAll(tmp_.File("flipped.p12"), sealed.substr(0, 60) + "x" + sealed.substr(61));
  const struct {
    const char* name;
    std::string file;
    const char* passphrase;
    std::string error;
  } kCases[] = {
      {"wrong passphrase", good.string(), "wrong", std::string(kWrongPassphrase)},
      {"empty passphrase", good.string(), "", std::string(kWrongPassphrase)},
      {"cut short", tmp_.File("cut.p12"), "right", std::string(kNotPkcs12)},
      {"a PEM file", store_.identity_path().string(), "right", std::string(kNotPkcs12)},
      {"empty", tmp_.File("empty.p12"), "right", std::string(kNotPkcs12)},
      {"no key", base + ".p12", "right", "The file holds no private key."},
      {"no file", tmp_.File("absent.p12"), "right",
       "The file " + tmp_.File("absent.p12") + " could not be opened: No such file or directory"},
  };
  WriteAll(tmp_.File("empty.p12"), "");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto imported = store_.Import(c.file, c.passphrase);
    ASSERT_FALSE(imported.ok());
    EXPECT_EQ(imported.error(), c.error);
    EXPECT_EQ(ReadAll(store_.identity_path()), before);
  }
  // a byte changed inside: refused one way or another, and nothing changes
  EXPECT_FALSE(store_.Import(tmp_.File("flipped.p12"), "right").ok());
  EXPECT_EQ(ReadAll(store_.identity_path()), before);
}

}  // namespace
}  // namespace desktop::platform::identity
