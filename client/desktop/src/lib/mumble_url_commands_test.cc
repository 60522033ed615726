/*
 * Tests the link handoff through a Rig: an App whose events go to a Recorder, with MumbleUrlState
 * managed as run() does. Its Take calls kivo_take_link directly.
 */
#include "client/desktop/src/lib/mumble_url_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace desktop::lib {
namespace {

using nlohmann::json;

class Recorder : public platform::EventSink {
 public:
  // Records each event as its name, a space and its payload, the same form as kNudge; the lock
  // lets emits from any thread be recorded.
  platform::Status Emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events.push_back(std::string(event) + " " + payload_json);
    return platform::Ok();
  }
  std::mutex mu_;
  std::vector<std::string> events;
};

struct Rig {
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  platform::AppHandle app =
      std::make_shared<platform::App>(events, std::make_shared<platform::ChildProcesses>(std::vector<std::string>{}));
  Rig() { app->state().Manage(std::make_shared<MumbleUrlState>()); }
  json Take() { return kivo_take_link(Invocation{"kivo_take_link", json::object(), app, {}}).value(); }
};

const std::string kNudge = R"(kivo://event {"event":"link_waiting"})";

TEST(MumbleUrlCommands, TheLastLinkWaitsUntilThePageTakesItOnceWithoutItsPassword) {
  Rig rig;
  EXPECT_EQ(rig.Take(), json());
  offer_mumble_url(rig.app, "mumble://old@first.example/");
  // This offer replaces the first, so only alice's link is taken below, but each offer emits its
  // own nudge, hence two.
  offer_mumble_url(rig.app, "mumble://alice:hunter2@[::1]:5000/Lobby/Sub%20room?version=1.4.0");
  EXPECT_EQ(rig.events->events, (std::vector<std::string>{kNudge, kNudge}));
  const json taken = rig.Take();
  EXPECT_EQ(taken, json::parse(R"({"host":"::1","port":5000,"username":"alice","channel":["Lobby","Sub room"],
                                   "version":"1.4.0"})"));
  // The password in the link must appear nowhere in the taken JSON.
  EXPECT_EQ(taken.dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(rig.Take(), json());

  offer_mumble_url(rig.app, "https://example.org/");
  EXPECT_EQ(rig.Take(), json::parse(R"({"error":"it is not a mumble:// link"})"));
}

TEST(MumbleUrlCommands, APageThatSubscribesIsToldOnlyOfALinkThatStillWaits) {
  Rig rig;
  mumble_url_listened(rig.app, "kivo://event");
  EXPECT_TRUE(rig.events->events.empty());
  offer_mumble_url(rig.app, "mumble://host/");
  mumble_url_listened(rig.app, "other://event");
  mumble_url_listened(rig.app, "kivo://event");
  EXPECT_EQ(rig.events->events.size(), 2u);
  (void)rig.Take();
  // After Take nothing waits, so subscribing again adds no event.
  mumble_url_listened(rig.app, "kivo://event");
  EXPECT_EQ(rig.events->events.size(), 2u);
}

}  // namespace
}  // namespace desktop::lib
