// The desktop program against murmurd serving the certificate it made
// itself, under Xvfb, driven by keyboard as a person would: the first
// connect asks about the certificate, "Trust and connect" reaches the
// server and keeps the fingerprint, and a new certificate later (met by the
// window's own reconnect when murmurd restarts) is asked about again and,
// cancelled, leaves the old pin in place.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "client/testing/desktop_fixture.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/pulse_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace kt = kivo::testing;
using Clock = std::chrono::steady_clock;

using kt::kConnectLimit;
using kt::kPaintLimit;

// With KIVO_SHOT_DIR set, the photograph is kept there under `name`.
void Keep(const std::string& png, const std::string& name) {
  const char* dir = std::getenv("KIVO_SHOT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::copy_file(png, std::string(dir) + "/" + name, std::filesystem::copy_options::overwrite_existing, ec);
}

TEST(DesktopCertificate, AServersOwnCertificateIsTrustedOnceAndAChangeIsAskedAbout) {
  kt::CertAuthority ca;
  kt::MurmurOptions options;
  options.autoban = false;
  options.own_certificate = true;
  kt::MurmurServer murmur(ca, options);
  murmur.Start();
  murmur.Stop();
  const std::string first = kt::Sha256Fingerprint(murmur.OwnCertificateFile());
  murmur.Start();
  // The new certificate the server changes to later, made beforehand by a
  // second murmurd: the change then costs one quick restart, and the
  // window's tries (whose waits grow while the server is away) meet it at
  // once instead of after a wait that grows with murmurd's start-ups.
  kt::MurmurServer renewed(ca, options);
  renewed.Start();
  renewed.Stop();
  const std::string second = kt::Sha256Fingerprint(renewed.OwnCertificateFile());
  ASSERT_NE(second, first);

  kt::PulseServer pulse;
  kt::XDisplay display;
  kt::TempDir home("kivo-certificate-test");
  std::map<std::string, std::string> env = pulse.ClientEnv();
  env["SSL_CERT_FILE"] = ca.ca_file();
  kt::DesktopProcess desktop(display, KIVO_DESKTOP_PATH, home.path(), env);
  auto [window, fresh] = kt::ShowWindow(display, desktop, home.path());
  auto audio_open = [&] {
    return pulse.CountStreams("source-outputs", desktop.pid()) > 0 &&
           pulse.CountStreams("sink-inputs", desktop.pid()) > 0;
  };

  std::string added = kt::AddServerByKeyboard(window, fresh, "Local", "127.0.0.1", murmur.port(), kPaintLimit);
  kt::ConnectByKeyboard(window, added, "tester", kPaintLimit);
  // The user-name dialog closes and the certificate question opens: a modal
  // dialog over the darkened page again, which (unlike the user-name field's
  // blinking cursor) settles.
  auto question = window.SettledShot("first-trust", kPaintLimit,
                                     [&](const std::string& shot) { return kt::ImageDifference(added, shot) > 0.15; });
  if (!question) {
    if (auto shot = window.Shot("no-question")) Keep(*shot, "no-question.png");
  }
  ASSERT_TRUE(question.has_value()) << desktop.Log();
  Keep(*question, "first-trust.png");
  EXPECT_EQ(kt::Occurrences(murmur.Log(), "Authenticated"), 0u) << murmur.Log();
  EXPECT_FALSE(kt::LocalStorageHolds(home.path(), first));

  // The focus rests on Cancel; "Trust and connect" is the button before it.
  window.Keys({"shift+Tab", "Return"});
  const auto trusted_at = Clock::now();
  ASSERT_TRUE(kt::Eventually([&] { return kt::Occurrences(murmur.Log(), "Authenticated") >= 1; }, kConnectLimit, 10ms))
      << murmur.Log() << desktop.Log();
  const auto authenticated_at = Clock::now();
  ASSERT_TRUE(kt::Eventually(audio_open, kConnectLimit, 10ms)) << desktop.Log();
  const auto connected_at = Clock::now();
  std::printf("from \"Trust and connect\" to authenticated %.0f ms, to Connected with audio running %.0f ms\n",
              std::chrono::duration<double, std::milli>(authenticated_at - trusted_at).count(),
              std::chrono::duration<double, std::milli>(connected_at - trusted_at).count());
  ASSERT_TRUE(kt::Eventually([&] { return kt::LocalStorageHolds(home.path(), first); }, kConnectLimit))
      << "the pin was not kept";
  auto connected = window.SettledShot("connected", kPaintLimit);
  ASSERT_TRUE(connected.has_value());
  Keep(*connected, "connected.png");

  // murmurd comes back with a new certificate of its own.
  murmur.Stop();
  murmur.TakeOwnCertificateOf(renewed);
  ASSERT_EQ(kt::Sha256Fingerprint(murmur.OwnCertificateFile()), second);
  murmur.Start();
  const auto restarted_at = Clock::now();
  ASSERT_TRUE(kt::Eventually([&] { return !audio_open(); }, kConnectLimit)) << desktop.Log();
  // The lost call is connected again by itself; the try meets the new
  // certificate, stops, and asks.
  auto changed = window.SettledShot(
      "changed", kPaintLimit, [&](const std::string& shot) { return kt::ImageDifference(*connected, shot) > 0.15; });
  ASSERT_TRUE(changed.has_value()) << desktop.Log();
  std::printf("from murmurd listening again to the question settled %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - restarted_at).count());
  Keep(*changed, "changed-certificate.png");
  window.Keys({"Escape"});
  auto cancelled = window.SettledShot(
      "cancelled", kPaintLimit, [&](const std::string& shot) { return kt::ImageDifference(*changed, shot) > 0.15; });
  ASSERT_TRUE(cancelled.has_value());
  Keep(*cancelled, "changed-cancelled.png");
  EXPECT_EQ(kt::Occurrences(murmur.Log(), "Authenticated"), 1u) << murmur.Log();
  EXPECT_TRUE(kt::LocalStorageHolds(home.path(), first));
  EXPECT_FALSE(kt::LocalStorageHolds(home.path(), second));
  EXPECT_TRUE(desktop.running()) << desktop.Log();
}

}  // namespace
