// Prints how long the real window (desktop under Xvfb) takes to show a large
// server's lists: the scripted server announces CHANNELS channels and USERS
// users, then its ServerSync (the sidecar's Connected), and the window is
// photographed until its channel list shows. Nothing is asserted.
//
// The connected view shows the chat on the right, where the disconnected
// view has nothing; the lists of a first connect with empty tables leave the
// lower left blank until the new channel list is drawn there. The figure's
// resolution is one photograph (about 0.1 to 0.3 s).
//
//   list_paint [CHANNELS, default 2000] [USERS, default 1000] [RUNS, default 3]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/testing/desktop_fixture.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/scripted_server.h"

namespace kt = kivo::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kOwnSession = 7;
// Blank (one colour) unless the connected view's chat is shown.
const std::string kChat = "250x150+540+180";
// Blank in the connected view until a channel list of a few items is drawn.
const std::string kListFoot = "470x150+30+440";

bool Connected(const std::string& png) { return kt::ImageColours(png, kChat) > 2; }
bool ListShown(const std::string& png) { return Connected(png) && kt::ImageColours(png, kListFoot) > 2; }

// The usual login without its tables; true when the client got that far.
bool Greet(kt::ScriptedServer& server) {
  kt::HandshakeOptions options;
  options.session = kOwnSession;
  options.send_channels = false;
  options.send_user = false;
  options.send_sync = false;
  return server.WaitForClient(30s) && server.Handshake(options, 30s);
}

bool SendTables(kt::ScriptedServer& server, int channels, int users) {
  if (!server.SendChannelState(0, "Root", std::nullopt)) return false;
  for (int id = 1; id < channels; ++id) {
    if (!server.SendChannelState(id, "c" + std::to_string(id), 0)) return false;
  }
  if (!server.SendUserState(kOwnSession, "kivo", 0)) return false;
  for (int i = 1; i < users; ++i) {
    const std::uint32_t session = 100 + i;
    if (!server.SendUserState(session, "u" + std::to_string(i), i % channels)) return false;
  }
  return true;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One run in a program started afresh (its sidecar and page hold nothing
// of an earlier run): the seconds from ServerSync sent to the list shown,
// or nullopt.
std::optional<double> MeasureOnce(const kt::XDisplay& display, const kt::CertAuthority& ca, int channels, int users) {
  kt::ScriptedServer server(ca.IssueLocalhost());
  kt::TempDir home("kivo-list-paint");
  kt::DesktopProcess desktop(display, KIVO_DESKTOP_PATH, home.path(), {{"SSL_CERT_FILE", ca.ca_file()}});
  auto id = desktop.WaitForWindow("KIVO", kt::kPaintLimit);
  if (!id) {
    std::fprintf(stderr, "no window: %s\n", desktop.Log().c_str());
    return std::nullopt;
  }
  // KIVO_SHOTS keeps the photographs
  const char* shots = std::getenv("KIVO_SHOTS");
  kt::WindowDriver window(display, *id, shots != nullptr && *shots != '\0' ? shots : home.path());
  auto fresh = window.SettledShot("fresh", kt::kPaintLimit);
  if (!fresh) return std::nullopt;
  std::string added = kt::AddServerByKeyboard(window, *fresh, "Big", "127.0.0.1", server.port(), kt::kPaintLimit);

  // a first connect with empty tables remembers the user name and shows
  // the connected view with empty lists
  std::thread empty([&] {
    if (Greet(server)) server.SendServerSync(kOwnSession);
  });
  kt::ConnectByKeyboard(window, added, "kivo", kt::kPaintLimit);
  empty.join();
  auto reference = window.SettledShot("empty", kt::kPaintLimit, Connected);
  if (!reference || ListShown(*reference)) {
    std::fprintf(stderr, "the empty connected view was not seen: %s\n", desktop.Log().c_str());
    return std::nullopt;
  }
  server.CloseClient();
  server.WaitClientGone(30s);
  auto disconnected =
      window.SettledShot("disconnected", kt::kPaintLimit, [](const std::string& shot) { return !Connected(shot); });
  if (!disconnected) return std::nullopt;

  Clock::time_point synced{};
  bool sent = false;
  std::thread big([&] {
    sent = Greet(server) && SendTables(server, channels, users) && server.SendServerSync(kOwnSession);
    synced = Clock::now();
  });
  // "Connect to Big" (the user name is remembered): four view buttons,
  // name, host, port, "Add server", then the entry's Connect
  window.FocusTop();
  window.Keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"});
  big.join();
  if (!sent) {
    std::fprintf(stderr, "the scripted server could not send the tables\n");
    return std::nullopt;
  }
  const auto deadline = synced + 120s;
  for (int n = 0; Clock::now() < deadline; ++n) {
    auto shot = window.Shot("poll-" + std::to_string(n % 2));
    const auto at = Clock::now();
    if (shot && ListShown(*shot)) return Seconds(at - synced);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const int channels = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int users = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  signal(SIGPIPE, SIG_IGN);

  kt::CertAuthority ca;
  kt::XDisplay display;
  std::printf("%d channels, %d users: from ServerSync sent to the list shown in the window\n", channels, users);
  std::vector<double> shown;
  for (int run = 0; run < runs; ++run) {
    auto seconds = MeasureOnce(display, ca, channels, users);
    if (!seconds) {
      std::printf("  run %d: not shown within 120 s\n", run + 1);
      continue;
    }
    std::printf("  run %d: %.2f s\n", run + 1, *seconds);
    std::fflush(stdout);
    shown.push_back(*seconds);
  }
  if (!shown.empty()) {
    std::sort(shown.begin(), shown.end());
    std::printf("median %.2f s over %zu runs\n", shown[shown.size() / 2], shown.size());
  }
  return 0;
}
