// The host end to end under Xvfb: a test page in the real host, with the
// program's own settings and rights, exercises invoke, listen, the URL
// opener, program execution and navigation, and reports what it saw.
#include "client/desktop/src/platform/webview/host.h"
#include "client/desktop/src/platform/webview/message.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "client/desktop/settings/settings.h"
#include "client/desktop/src/bridge/bridge.h"
#include "client/desktop/src/lib/dispatch.h"
#include "client/desktop/src/voice/voice_state.h"
#include "client/testing/desktop_fixture.h"

// GTK, WebKit and their libraries keep process-wide allocations until exit
// by design; the leak checker of the sanitizer build is told to pass over
// them (our own code's leaks are still reported).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libfontconfig.so\n"
         "leak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libatk\nleak:libX11.so\nleak:libdbus-1.so\n";
}

namespace desktop::platform::webview {
EmbeddedFiles host_test_page();

namespace {

using nlohmann::json;

const char* const kCommands[] = {
    "kivo_connect",           "kivo_disconnect",         "kivo_self_mute",           "kivo_self_deaf",
    "kivo_get_state",         "kivo_get_users",          "kivo_get_channels",        "kivo_set_voice_debug",
    "kivo_set_talk_target",   "kivo_voice_start_capture", "kivo_voice_stop_capture", "kivo_voice_start_playback",
    "kivo_voice_stop_playback",
};

// Quotes of both kinds, a backslash, a script end tag, line and paragraph
// separators, a NUL and a character outside the basic plane.
const std::string kAwkward = std::string("'\"\\</script>\xE2\x80\xA8\xE2\x80\xA9\n") + std::string(1, '\0') +
                             "\xF0\x9F\x98\x80`${x}`";

// What the native side saw while the page ran.
struct Observed {
  std::mutex mu;
  std::vector<std::string> dispatched;  // names handed to the dispatcher
  std::vector<std::string> opened;      // URLs given to the opener
  json report;                          // the page's own findings
  bool finished = false;
};

class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new kivo::testing::XDisplay();
    home_ = new kivo::testing::TempDir("kivo-host-test");
    for (const char* sub : {"data", "cache", "runtime", "bin"}) std::filesystem::create_directories(home_->File(sub));
    std::filesystem::create_symlink(KIVO_BRIDGE_PATH, home_->File("bin/kivo-bridge"));
    setenv("DISPLAY", display_->name().c_str(), 1);
    setenv("XDG_DATA_HOME", home_->File("data").c_str(), 1);
    setenv("XDG_CACHE_HOME", home_->File("cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home_->File("runtime").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    seen_ = new Observed();
    Builder builder;
    builder.Register(UrlOpenerFacility{[](const std::string& url) {
      std::lock_guard lock(seen_->mu);
      seen_->opened.push_back(url);
      return Ok();
    }});
    builder.Register(ChildProcessFacility{home_->File("bin")});
    builder.Manage(std::make_shared<bridge::BridgeState>(bridge::VoicePacketSink{&voice::push_voice_packet}));
    builder.Manage(std::make_shared<voice::VoiceState>());
    builder.InvokeHandler([](Invocation* call) { return Handle(call, running_.load()); });
    auto app = builder.Build(settings::build_app_context(host_test_page()));
    ASSERT_TRUE(app.ok()) << app.error();
    running_ = app.value().get();
    // a page that never reports must not hang the suite
    g_timeout_add_seconds(90, [](gpointer a) { static_cast<Application*>(a)->Quit(); return G_SOURCE_REMOVE; },
                          running_.load());
    Status s = app.value()->Run();
    running_ = nullptr;
    ASSERT_TRUE(s.ok());
  }

  static void TearDownTestSuite() {
    delete display_;
    delete home_;
  }

  static bool Handle(Invocation* call, Application* app) {
    if (call->name == "test_emit") {
      int count = std::get<json>(call->arguments).value("count", 0);
      auto owned = std::make_shared<Invocation>(std::move(*call));
      // from a thread of its own, as the bridge's reader emits
      std::thread([owned, count] {
        // a text that would break out of a badly quoted script on every
        // hundredth event
        for (int i = 0; i < count; ++i) {
          json payload = {{"n", i}};
          if (i % 100 == 0) payload["s"] = kAwkward;
          (void)owned->app->Emit("kivo://event", payload.dump());
        }
        (void)owned->app->Emit("another-event", json{{"from", "native"}}.dump());
        owned->responder.Resolve(nullptr);
      }).detach();
      return true;
    }
    if (call->name == "test_click") {
      // a real pointer click (with Ctrl held when asked) at page point x, y
      const json& args = std::get<json>(call->arguments);
      auto window = display_->Run({"xdotool", "search", "--onlyvisible", "--name", "^KIVO$"});
      std::string id = window ? window->substr(0, window->find('\n')) : "";
      std::vector<std::string> argv = {"xdotool", "mousemove", "--window", id, std::to_string(args.value("x", 0)),
                                       std::to_string(args.value("y", 0))};
      if (args.value("ctrl", false)) argv.insert(argv.end(), {"keydown", "ctrl", "click", "1", "keyup", "ctrl"});
      else argv.insert(argv.end(), {"click", "1"});
      bool ok = !id.empty() && display_->Run(argv).has_value();
      call->responder.Resolve(ok);
      return true;
    }
    if (call->name == "test_done") {
      {
        std::lock_guard lock(seen_->mu);
        seen_->report = std::get<json>(call->arguments);
        seen_->finished = true;
      }
      call->responder.Resolve(nullptr);
      if (app != nullptr) app->Quit();
      return true;
    }
    {
      std::lock_guard lock(seen_->mu);
      seen_->dispatched.push_back(call->name);
    }
    return lib::dispatch_page_command(call);
  }

  static const json& Report() { return seen_->report; }

  static kivo::testing::XDisplay* display_;
  static kivo::testing::TempDir* home_;
  static Observed* seen_;
  static std::atomic<Application*> running_;
};

kivo::testing::XDisplay* HostTest::display_ = nullptr;
kivo::testing::TempDir* HostTest::home_ = nullptr;
Observed* HostTest::seen_ = nullptr;
std::atomic<Application*> HostTest::running_ = nullptr;

TEST_F(HostTest, PageRanToTheEnd) {
  ASSERT_TRUE(seen_->finished) << "the page never reported";
  ASSERT_FALSE(Report().contains("crashed")) << Report()["crashed"];
  EXPECT_TRUE(Report()["apiBeforeScripts"].get<bool>()) << "window.__KIVO__ was not there before the page's scripts";
}

TEST_F(HostTest, EveryCommandReachesTheDispatcher) {
  ASSERT_TRUE(seen_->finished);
  for (const char* name : kCommands) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::find(seen_->dispatched.begin(), seen_->dispatched.end(), name), seen_->dispatched.end());
    const json& answer = Report()["commands"][name];
    ASSERT_TRUE(answer.is_object());
    // answered by the program, never the host's "not found"
    if (!answer["ok"].get<bool>()) {
      ASSERT_TRUE(answer["error"].is_string()) << answer;
      EXPECT_EQ(answer["error"].get<std::string>().find("not found"), std::string::npos) << answer;
    }
  }
  // the arguments arrive as the page sent them
  EXPECT_EQ(Report()["commands"]["kivo_set_talk_target"]["error"],
            "invalid args `target` for command `kivo_set_talk_target`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(Report()["commands"]["kivo_get_state"], (json{{"ok", true}, {"value", 0}}));
}

TEST_F(HostTest, UnknownAndMalformedCallsAreRejected) {
  ASSERT_TRUE(seen_->finished);
  EXPECT_EQ(Report()["unknown"], (json{{"ok", false}, {"error", "Command kivo_nope not found"}}));
  EXPECT_EQ(Report()["capitals"], (json{{"ok", false}, {"error", "Command KIVO_GET_STATE not found"}}));
  EXPECT_EQ(Report()["unknownHost"], (json{{"ok", false}, {"error", "Command host:tray|show not found"}}));
  EXPECT_EQ(Report()["badShape"]["error"],
            "invalid args `mute` for command `kivo_self_mute`: invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(Report()["bytes"]["error"],
            "invalid args `mute` for command `kivo_self_mute`: command kivo_self_mute expected a value for key mute "
            "but the IPC call used a bytes payload");
  EXPECT_EQ(Report()["notJson"], (json{{"ok", true}, {"value", json(encode_answer(false, kErrNotJson))}}));
}

TEST_F(HostTest, EveryEventArrivesInOrderBeforeTheAnswerThatFollowsItUntilUnlisten) {
  ASSERT_TRUE(seen_->finished);
  const json& events = Report()["events"];
  ASSERT_EQ(events.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(events[i], i) << "event " << i << " of 5000";
  // emitted before the command answered, so delivered before its answer
  EXPECT_EQ(Report()["eventsAtAnswer"], 5000);
  // a handler that throws keeps neither itself nor the others from the rest
  EXPECT_EQ(Report()["thrown"], 5000);
  EXPECT_EQ(Report()["awkward"], json(std::vector<std::string>(50, kAwkward)));
  EXPECT_EQ(Report()["afterUnlisten"], 5000);
  EXPECT_EQ(Report()["others"], (json::array({{{"from", "native"}}})));
  // the second round from the native side, then the page's own
  EXPECT_EQ(Report()["othersAfterEmit"],
            (json::array({{{"from", "native"}}, {{"from", "native"}}, {{"from", "page"}}})));
}

TEST_F(HostTest, ReportsNameAndVersion) {
  ASSERT_TRUE(seen_->finished);
  EXPECT_EQ(Report()["name"]["value"], "KIVO");
  EXPECT_EQ(Report()["version"]["value"], "0.1.0");
}

TEST_F(HostTest, OpensOnlyAllowedUrls) {
  ASSERT_TRUE(seen_->finished);
  EXPECT_EQ(Report()["openHttps"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(Report()["openMailto"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(Report()["openFile"]["error"], "host: URL not allowed: file:///etc/passwd");
  EXPECT_EQ(Report()["openJs"]["error"], "host: URL not allowed: javascript:alert(1)");
  EXPECT_FALSE(Report()["openNoArgs"]["ok"].get<bool>());
  std::vector<std::string> expected = {"https://example.org/a?b=1", "mailto:someone@example.org",
                                       "https://example.org/new-window", "https://example.org/ctrl-click"};
  EXPECT_EQ(seen_->opened, expected);
}

TEST_F(HostTest, ExecutesOnlyTheDeclaredSidecar) {
  ASSERT_TRUE(seen_->finished);
  EXPECT_EQ(Report()["execOther"]["error"], "host: program not allowed: /bin/sh");
  EXPECT_EQ(Report()["execOtherSidecar"]["error"], "host: program not allowed: binaries/other");
  EXPECT_EQ(Report()["execPlain"]["error"], "host: program not allowed: binaries/kivo-bridge");
  // the sidecar runs and, its input closed at once, ends by itself
  const json& run = Report()["execSidecar"];
  ASSERT_TRUE(run["ok"].get<bool>()) << run;
  EXPECT_EQ(run["value"]["code"], 0) << run;
}

TEST_F(HostTest, NavigationAwayAndReloadAreRefusedAndThePageGoesOn) {
  ASSERT_TRUE(seen_->finished);
  EXPECT_EQ(Report()["hrefAfterNavigation"], Report()["hrefBefore"]);
  EXPECT_EQ(Report()["hrefBefore"], "kivo://localhost/index.html");
  EXPECT_EQ(Report()["loadType"], "navigate") << "the page was reloaded";
  EXPECT_EQ(Report()["stillAnswers"], (json{{"ok", true}, {"value", 0}}));
}

}  // namespace
}  // namespace desktop::platform::webview
