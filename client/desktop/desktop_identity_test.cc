// The desktop program's own identity, under Xvfb against a murmurd that
// requires a client certificate: the first start makes it, kept for the user
// alone and the same at the next start; the connect presents it; Register
// makes murmurd register the user (the list marks it); the key shows in no log and no stored value.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/testing/desktop_fixture.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/pulse_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace kt = kivo::testing;
namespace fs = std::filesystem;

using kt::kConnectLimit;
using kt::kPaintLimit;

// With KIVO_SHOT_DIR set, the photograph is kept there under `name`.
void Keep(const std::string& png, const std::string& name) {
  const char* dir = std::getenv("KIVO_SHOT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::copy_file(png, std::string(dir) + "/" + name, fs::copy_options::overwrite_existing, ec);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned Mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every file under `dir` whose bytes hold `text`.
std::vector<std::string> FilesHolding(const fs::path& dir, const std::string& text, const fs::path& except) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec) || it->path() == except) continue;
    if (ReadAll(it->path()).find(text) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

fs::path FindIdentity(const fs::path& home) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!ec && it->path().filename() == "identity.pem") return it->path();
  }
  return {};
}

TEST(DesktopIdentity, TheFirstStartMakesTheIdentityTheConnectPresentsIt) {
  kt::CertAuthority ca;
  kt::MurmurOptions options;
  options.autoban = false;
  options.cert_required = true;
  kt::MurmurServer murmur(ca, options);
  murmur.Start();

  kt::PulseServer pulse;
  kt::XDisplay display;
  kt::TempDir home("kivo-identity-test");
  std::map<std::string, std::string> env = pulse.ClientEnv();
  env["SSL_CERT_FILE"] = ca.ca_file();
  fs::path identity;
  std::string key;
  {
    kt::DesktopProcess desktop(display, KIVO_DESKTOP_PATH, home.path(), env);
    auto id = desktop.WaitForWindow("KIVO", 30s);
    ASSERT_TRUE(id.has_value()) << desktop.Log();
    identity = FindIdentity(home.path());
    ASSERT_FALSE(identity.empty()) << "no identity made at the first start";
    EXPECT_EQ(identity.parent_path().filename(), "io.kivo.voicechat.client");
    EXPECT_EQ(Mode(identity), 0600u);
    EXPECT_EQ(Mode(identity.parent_path()), 0700u);
    const std::string pem = ReadAll(identity);
    key = pem.substr(pem.find("-----BEGIN PRIVATE KEY") + 28, 48);

    kt::WindowDriver window(display, *id, home.path());
    auto fresh = window.SettledShot("fresh", kPaintLimit);
    ASSERT_TRUE(fresh.has_value()) << "the page never painted: " << desktop.Log();
    std::string added = kt::AddServerByKeyboard(window, *fresh, "Local", "127.0.0.1", murmur.port(), kPaintLimit);
    kt::ConnectByKeyboard(window, added, "tester", kPaintLimit);
    ASSERT_TRUE(
        kt::Eventually([&] { return kt::Occurrences(murmur.Log(), "Authenticated") >= 1; }, kConnectLimit, 10ms))
        << murmur.Log() << desktop.Log();
    auto connected = window.SettledShot("connected", kPaintLimit);
    ASSERT_TRUE(connected.has_value());
    Keep(*connected, "connected-unregistered.png");

    // Tab order: the four view buttons, Lists / Tree, Disconnect, the Root
    // channel, the chat's log, field and Send, then Register.
    window.FocusTop();
    window.Keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"});
    auto registered = window.SettledShot("registered", kPaintLimit, [&](const std::string& shot) {
      return kt::ImageDifference(*connected, shot) > 0.005;
    });
    ASSERT_TRUE(registered.has_value()) << desktop.Log();
    Keep(*registered, "connected-registered.png");
    EXPECT_EQ(desktop.Log().find(key), std::string::npos);
    EXPECT_FALSE(kt::LocalStorageHolds(home.path(), key));
  }
  // nothing the run wrote, but the identity file, holds the key
  EXPECT_EQ(FilesHolding(home.path(), key, identity), std::vector<std::string>{});
  // the next start keeps the identity as it is
  const std::string before = ReadAll(identity);
  kt::DesktopProcess again(display, KIVO_DESKTOP_PATH, home.path(), env);
  ASSERT_TRUE(again.WaitForWindow("KIVO", 30s).has_value()) << again.Log();
  EXPECT_EQ(ReadAll(identity), before);
}

// Export reaches the system's file chooser (GTK's own dialog here, with no
// portal on the display) and writes the file it names. (Import opens the
// same chooser; its file handling is the commands suite's.)
TEST(DesktopIdentity, ExportGoesThroughTheFileChooser) {
  kt::XDisplay display;
  kt::TempDir home("kivo-identity-test");
  kt::DesktopProcess desktop(display, KIVO_DESKTOP_PATH, home.path());
  auto id = desktop.WaitForWindow("KIVO", 30s);
  ASSERT_TRUE(id.has_value()) << desktop.Log();
  const fs::path identity = FindIdentity(home.path());
  ASSERT_FALSE(identity.empty());
  kt::WindowDriver window(display, *id, home.path());
  ASSERT_TRUE(window.SettledShot("fresh", kPaintLimit).has_value()) << desktop.Log();

  // Tab order: the four view buttons; in the Accessibility view the text
  // size, high contrast, then the export's two passphrase fields.
  window.FocusTop();
  window.Keys({"Tab", "Tab", "Tab", "Tab", "Return", "Tab", "Tab", "Tab"});
  window.Type("open sesame");
  window.Keys({"Tab"});
  window.Type("open sesame");
  window.Keys({"Return"});
  ASSERT_TRUE(kt::Eventually([&] { return window.PopupShown(); }, kConnectLimit)) << desktop.Log();
  const std::string file = home.File("moved.p12");
  // the save dialog's name field has the focus, the suggested name selected
  // (slowly: the field completes names as they are typed)
  window.Keys({"ctrl+a"});
  display.Run({"xdotool", "type", "--delay", "60", file});
  window.Keys({"Return"});
  ASSERT_TRUE(kt::Eventually([&] { return fs::exists(file) && !window.PopupShown(); }, kConnectLimit)) << desktop.Log();
  EXPECT_EQ(Mode(file), 0600u);
  // the file holds the identity's own certificate
  const std::string cert = home.File("moved.crt");
  ASSERT_EQ(kt::RunCommand(
                {"openssl", "pkcs12", "-in", file, "-passin", "pass:open sesame", "-nokeys", "-clcerts", "-out", cert}),
            0);
  EXPECT_EQ(kt::Sha256Fingerprint(cert), kt::Sha256Fingerprint(identity.string()));
  if (auto shot = window.SettledShot("exported", kPaintLimit)) Keep(*shot, "identity-exported.png");
}

}  // namespace
