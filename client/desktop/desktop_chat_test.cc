// The chat in the real window under Xvfb, against murmurd with a second
// client (a kivo-bridge of its own): what the other client writes appears in
// the window's log as text, and what is typed in the window reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "client/testing/bridge_process.h"
#include "client/testing/desktop_fixture.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/pulse_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace kt = kivo::testing;

using kt::kConnectLimit;
using kt::kPaintLimit;

TEST(DesktopChatTest, AMessageFromAnotherClientIsShownAndOneTypedInTheWindowReachesIt) {
  kt::CertAuthority ca;
  kt::MurmurServer murmur(ca);
  murmur.Start();
  kt::PulseServer pulse;
  kt::XDisplay display;
  kt::TempDir home("kivo-chat-test");

  kt::BridgeProcess bob(KIVO_BRIDGE_PATH, {{"SSL_CERT_FILE", murmur.ca_file()}});
  auto joined = bob.Request(
      kt::Json{{"cmd", "connect"}, {"id", 1}, {"host", "127.0.0.1"}, {"port", murmur.port()}, {"username", "bob"}});
  ASSERT_TRUE(joined && joined->json.value("ok", false)) << bob.Transcript();
  ASSERT_TRUE(bob.WaitForState(3)) << bob.Transcript();

  std::map<std::string, std::string> env = pulse.ClientEnv();
  env["SSL_CERT_FILE"] = murmur.ca_file();
  kt::DesktopProcess desktop(display, KIVO_DESKTOP_PATH, home.path(), env);
  auto [window, fresh] = kt::ShowWindow(display, desktop, home.path());
  std::string added = kt::AddServerByKeyboard(window, fresh, "Local", "127.0.0.1", murmur.port(), kPaintLimit);
  kt::ConnectByKeyboard(window, added, "tester", kPaintLimit);
  ASSERT_TRUE(kt::Eventually([&] { return kt::Occurrences(murmur.Log(), "Authenticated") >= 2; }, kConnectLimit))
      << murmur.Log() << desktop.Log();
  // the users list that names the sender has arrived once bob sees tester
  ASSERT_TRUE(kt::Eventually(
      [&] {
        auto users = bob.Request(kt::Json{{"cmd", "get_users"}, {"id", 2}});
        return users && users->json.value("data", "").find("\"tester\"") != std::string::npos;
      },
      kConnectLimit));

  // bob writes markup a script would hide in; the window shows its text
  auto sent = bob.Request(kt::Json{{"cmd", "send_text"},
                                   {"id", 3},
                                   {"message", "hi &lt;tester&gt;<script>document.title='x'</script><br>"
                                               "<img src=x onerror=\"document.title='x'\"><b>second</b> line"}});
  ASSERT_TRUE(sent && sent->json.value("ok", false)) << bob.Transcript();
  // a click on the page's heading leaves every text field, so ctrl+a selects the page
  std::string text;
  const auto shows = [&](const std::string& wanted) {
    return kt::Eventually(
        [&] {
          window.Click(30, 30);
          text = window.PageText();
          return text.find(wanted) != std::string::npos;
        },
        kConnectLimit);
  };
  // the image, never fetched, is a placeholder with its address as text
  ASSERT_TRUE(shows("bob: hi <tester>\n[image: x]second line")) << text << desktop.Log();
  EXPECT_EQ(text.find("document.title"), std::string::npos) << text;

  // typed in the window: from the heading, Tab passes the four view buttons,
  // the Lists / Tree pair, Disconnect, the one channel, bob's volume and
  // "Mute for me", and the log (which holds no link) to reach the message
  // field
  bob.Skip();
  window.Click(30, 30);
  window.Keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab"});
  window.Type("1 < 2 & \"back\"");
  window.Keys({"shift+Return"});
  window.Type("line two");
  window.Keys({"Return"});
  auto got = bob.WaitForEvent("text_message", 30s);
  ASSERT_TRUE(got) << bob.Transcript() << desktop.Log();
  EXPECT_EQ(got->json.value("message", ""), "1 &lt; 2 &amp; &quot;back&quot;<br>line two");
  ASSERT_TRUE(shows("tester: 1 < 2 & \"back\"\nline two")) << text;
  if (const char* dir = std::getenv("KIVO_CHAT_SHOTS")) {
    if (auto shot = window.Shot("window-chat"))
      std::filesystem::copy_file(*shot, std::string(dir) + "/window-chat.png",
                                 std::filesystem::copy_options::overwrite_existing);
  }
  bob.CloseStdin();
  EXPECT_EQ(bob.WaitExit(15s), 0);
}

}  // namespace
