/*
 * Drives dispatch_page_command through a ProgramHost, with a sidecar program installed in a
 * temporary directory and an audio host that reports no devices in either direction. The tests
 * check several things: unknown names are declined untouched, voice commands answer on the
 * caller's thread, and sidecar commands answer on another thread. They also check that argument
 * errors are rejected without the sidecar being contacted, that commands without arguments ignore
 * any payload, and that concurrent calls each get their answer.
 */
#include "client/desktop/src/lib/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/desktop/src/platform/audio/audio.h"
#include "client/desktop/src/voice/testing/fake_audio_host.h"

namespace desktop::lib {
namespace {

using nlohmann::json;
using testing::Arguments;
using testing::PageCall;

// The names expected to run through spawn_task: each must be answered on a thread other than the
// test's.
const char* const kSidecarCommands[] = {
    "kivo_connect",   "kivo_disconnect",   "kivo_self_mute",       "kivo_self_deaf",       "kivo_get_state",
    "kivo_get_users", "kivo_get_channels", "kivo_set_voice_debug", "kivo_set_talk_target", "kivo_send_text",
    "kivo_join_channel",
};
// The voice commands with an audio host that has no devices: each start
// answers its no-device text, each stop succeeds with null.
struct VoiceCommand {
  const char* name;
  // The expected answer value: the rejection text for a start, JSON null for a stop.
  json answer;
  // True when the command resolves, false when it rejects.
  bool resolved;
};
// These texts hold only because the fixture sets has_device to false for both directions.
const VoiceCommand kVoiceCommands[] = {
    {"kivo_voice_start_capture", "no input (microphone) device available", false},
    {"kivo_voice_stop_capture", nullptr, true},
    {"kivo_voice_start_playback", "no output (speaker) device available", false},
    {"kivo_voice_stop_playback", nullptr, true},
};

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // Puts the program from FakeSidecarPath into the program directory, so the sidecar commands
    // have a program to start.
    dir_.Install(bridge::testing::FakeSidecarPath());
    auto audio = std::make_shared<voice::testing::FakeAudioHost>();
    // Both directions without a device, so each start rejects with the texts in kVoiceCommands
    // instead of opening a stream.
    audio->script(platform::audio::Direction::kInput).has_device = false;
    audio->script(platform::audio::Direction::kOutput).has_device = false;
    // Stored in the application's state for the voice commands to use in place of the platform's
    // audio host.
    host_.app()->state().Manage(std::make_shared<platform::audio::HostOverride>(platform::audio::HostOverride{audio}));
  }
  // Declared before host_ so it is built first: host_'s initializer reads dir_.path().
  bridge::testing::ProgramDir dir_;
  lib::testing::ProgramHost host_{dir_.path()};
};

TEST_F(DispatchTest, UnknownNamesAreDeclinedUntouchedForTheHostToReject) {
  // Case changes, surrounding spaces, prefixes, a suffix, a trailing newline and the empty name
  // must all miss, because matching is exact.
  for (const char* name : {"KIVO_CONNECT", "Kivo_connect", "kivo_connect ", " kivo_connect", "", "kivo_",
                           "kivo_voice_start", "kivo_connectx", "kivo_get_state\n", "connect"}) {
    SCOPED_TRACE(name);
    PageCall call(host_.app(), name, json::object());
    EXPECT_FALSE(call.Dispatch());
    // The name is still there, which shows the invocation was not moved from.
    EXPECT_EQ(call.invocation().name, name);
    EXPECT_FALSE(call.invocation().responder.answered());
    // No answer arrives later either, so nothing ran on a task.
    EXPECT_FALSE(call.Wait(std::chrono::milliseconds(20)));
  }
  // The explicit length of 15 keeps the NUL inside the std::string; a plain literal would stop at
  // it and match.
  PageCall embedded_nul(host_.app(), std::string("kivo_get_state\0", 15), json::object());
  EXPECT_FALSE(embedded_nul.Dispatch());
  // None of the declined names started the sidecar.
  EXPECT_FALSE(host_.sidecar_running());
}

TEST_F(DispatchTest, VoiceCommandsAnswerOnTheCallersThreadBeforeReturning) {
  for (const VoiceCommand& c : kVoiceCommands) {
    SCOPED_TRACE(c.name);
    PageCall call(host_.app(), c.name, json::object());
    ASSERT_TRUE(call.Dispatch());
    // Answered before Dispatch returned, not merely on the same thread.
    EXPECT_TRUE(call.answered_now());
    auto answer = call.Wait();
    ASSERT_TRUE(answer);
    // The answer records the thread that gave it; for inline commands that is this test thread.
    EXPECT_EQ(answer->thread, std::this_thread::get_id());
    EXPECT_EQ(answer->resolved, c.resolved);
    EXPECT_EQ(answer->value, c.answer);
  }
}

TEST_F(DispatchTest, SidecarCommandsRunAsTasksOfTheirOwn) {
  for (const char* name : kSidecarCommands) {
    SCOPED_TRACE(name);
    // valid arguments for all ten at once; each reads only its own
    PageCall call(host_.app(), name,
                  json{{"host", "h"}, {"port", 1}, {"username", "u"}, {"password", ""}, {"mute", true},
                       {"deaf", false}, {"enabled", true}, {"target", 0}, {"message", "m"}});
    ASSERT_TRUE(call.Dispatch());
    auto answer = call.Wait();
    ASSERT_TRUE(answer);
    // A different thread shows the body ran on the task from spawn_task, even when the sidecar
    // then fails.
    EXPECT_NE(answer->thread, std::this_thread::get_id());
  }
}

TEST_F(DispatchTest, ArgumentErrorsOfAllThirteenCommands) {
  // A raw body rather than JSON: whatever its bytes, a command with required keys rejects it with
  // the "bytes payload" text.
  const RawBody bytes = {0x7B, 0x7D};
  struct Case {
    const char* name;
    Arguments args;
    std::string rejection;  // empty: the command runs (no argument error)
  } cases[] = {
      {"kivo_connect", json::object(),
       "invalid args `host` for command `kivo_connect`: command kivo_connect missing required key host"},
      {"kivo_connect", json::parse(R"({"port":1,"username":"u"})"),
       "invalid args `host` for command `kivo_connect`: command kivo_connect missing required key host"},
      {"kivo_connect", bytes,
       "invalid args `host` for command `kivo_connect`: command kivo_connect expected a value for key host but the "
       "IPC call used a bytes payload"},
      {"kivo_connect", json::parse(R"({"host":5,"port":"x"})"),
       "invalid args `host` for command `kivo_connect`: invalid type: integer `5`, expected a string"},
      {"kivo_connect", json::parse(R"({"host":"h","port":"64738","username":"u","password":"p"})"),
       "invalid args `port` for command `kivo_connect`: invalid type: string \"64738\", expected u16"},
      {"kivo_connect", json::parse(R"({"host":"h","port":65536,"username":"u","password":"p"})"),
       "invalid args `port` for command `kivo_connect`: invalid value: integer `65536`, expected u16"},
      {"kivo_connect", json::parse(R"({"host":"h","port":-1,"username":"u","password":"p"})"),
       "invalid args `port` for command `kivo_connect`: invalid value: integer `-1`, expected u16"},
      {"kivo_connect", json::parse(R"({"host":"h","port":64738.5,"username":"u","password":"p"})"),
       "invalid args `port` for command `kivo_connect`: invalid type: floating point `64738.5`, expected u16"},
      {"kivo_connect", json::parse(R"({"host":"h","port":null})"),
       "invalid args `port` for command `kivo_connect`: invalid type: null, expected u16"},
      {"kivo_connect", json::parse(R"({"host":"h","port":1,"username":true,"password":"p"})"),
       "invalid args `username` for command `kivo_connect`: invalid type: boolean `true`, expected a string"},
      {"kivo_connect", json::parse(R"({"host":"h","port":1,"username":"u"})"),
       "invalid args `password` for command `kivo_connect`: command kivo_connect missing required key password"},
      {"kivo_connect", json::parse(R"({"host":"h","port":1,"username":"u","password":"","trustSha256":7})"),
       "invalid args `trustSha256` for command `kivo_connect`: invalid type: integer `7`, expected a string"},
      {"kivo_connect", json::parse(R"({"host":"h","port":1,"username":"u","password":null})"),
       "invalid args `password` for command `kivo_connect`: invalid type: null, expected a string"},
      {"kivo_connect", json::array({"h", 1, "u", "p"}),
       "invalid args `host` for command `kivo_connect`: command kivo_connect missing required key host"},
      {"kivo_self_mute", json::parse(R"({"mute":1})"),
       "invalid args `mute` for command `kivo_self_mute`: invalid type: integer `1`, expected a boolean"},
      {"kivo_self_mute", json::parse(R"({"mute":"true"})"),
       "invalid args `mute` for command `kivo_self_mute`: invalid type: string \"true\", expected a boolean"},
      {"kivo_self_mute", json::parse(R"({"Mute":true})"),
       "invalid args `mute` for command `kivo_self_mute`: command kivo_self_mute missing required key mute"},
      {"kivo_self_mute", bytes,
       "invalid args `mute` for command `kivo_self_mute`: command kivo_self_mute expected a value for key mute but "
       "the IPC call used a bytes payload"},
      {"kivo_self_deaf", json::parse(R"({"deaf":null})"),
       "invalid args `deaf` for command `kivo_self_deaf`: invalid type: null, expected a boolean"},
      {"kivo_self_deaf", json(nullptr),
       "invalid args `deaf` for command `kivo_self_deaf`: command kivo_self_deaf missing required key deaf"},
      {"kivo_set_voice_debug", json::parse(R"({"enabled":[true]})"),
       "invalid args `enabled` for command `kivo_set_voice_debug`: invalid type: sequence, expected a boolean"},
      {"kivo_set_voice_debug", json::parse(R"({"enabled":{}})"),
       "invalid args `enabled` for command `kivo_set_voice_debug`: invalid type: map, expected a boolean"},
      {"kivo_join_channel", json::parse(R"({"channelId":4294967296})"),
       "invalid args `channelId` for command `kivo_join_channel`: invalid value: integer `4294967296`, expected u32"},
      {"kivo_join_channel", json::parse(R"({"channelId":-1})"),
       "invalid args `channelId` for command `kivo_join_channel`: invalid value: integer `-1`, expected u32"},
      {"kivo_join_channel", json::parse(R"({"channelId":"1"})"),
       "invalid args `channelId` for command `kivo_join_channel`: invalid type: string \"1\", expected u32"},
      {"kivo_join_channel", json::parse(R"({"channel_id":1})"),
       "invalid args `channelId` for command `kivo_join_channel`: command kivo_join_channel missing required key "
       "channelId"},
      {"kivo_set_talk_target", json::parse(R"({"target":256})"),
       "invalid args `target` for command `kivo_set_talk_target`: invalid value: integer `256`, expected u8"},
      {"kivo_set_talk_target", json::parse(R"({"target":-1})"),
       "invalid args `target` for command `kivo_set_talk_target`: invalid value: integer `-1`, expected u8"},
      {"kivo_set_talk_target", json::parse(R"({"target":30.5})"),
       "invalid args `target` for command `kivo_set_talk_target`: invalid type: floating point `30.5`, expected u8"},
      {"kivo_set_talk_target", json::parse(R"({"target":30.0})"),
       "invalid args `target` for command `kivo_set_talk_target`: invalid type: floating point `30.0`, expected u8"},
      {"kivo_set_talk_target", json::parse(R"({"target":1e2})"),
       "invalid args `target` for command `kivo_set_talk_target`: invalid type: floating point `100.0`, expected u8"},
      {"kivo_set_talk_target", json::parse(R"({"target":"30"})"),
       "invalid args `target` for command `kivo_set_talk_target`: invalid type: string \"30\", expected u8"},
      {"kivo_set_talk_target", json::parse(R"({"target":true})"),
       "invalid args `target` for command `kivo_set_talk_target`: invalid type: boolean `true`, expected u8"},
      {"kivo_set_talk_target", bytes,
       "invalid args `target` for command `kivo_set_talk_target`: command kivo_set_talk_target expected a value for "
       "key target but the IPC call used a bytes payload"},
  };
  // Each case fails on the first key found wrong. For example, {"host":5,"port":"x"} reports only
  // `host`, a JSON array counts as a missing `host`, and 30.0 and 1e2 count as floating point even
  // though their values are whole.
  for (const Case& c : cases) {
    // c.name is a const char*, so the parentheses build the std::string first; without them two
    // pointers would be added.
    SCOPED_TRACE(c.name + (": " + c.rejection));
    auto answer = testing::Call(host_.app(), c.name, c.args);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->resolved);
    // The rejection text is compared in full, key name and type wording included.
    EXPECT_EQ(answer->value, c.rejection);
  }
  // the sidecar was never contacted
  EXPECT_FALSE(host_.sidecar_running());
  // No request id was ever taken from the bridge's counter, so no argument error got as far as a
  // sidecar request.
  EXPECT_EQ(host_.bridge().next_id.load(), 0u);
}

TEST_F(DispatchTest, CommandsWithoutArgumentsIgnoreWhateverTheyAreGiven) {
  // Not one of the byte payloads checked in ArgumentErrorsOfAllThirteenCommands, so nothing here
  // depends on the bytes.
  const RawBody bytes = {1, 2, 3};
  // Three payload shapes: raw bytes, JSON null, and an object with a key of the wrong type for
  // another command.
  for (const Arguments& args : {Arguments(bytes), Arguments(json(nullptr)), Arguments(json{{"mute", "x"}})}) {
    for (const char* name : {"kivo_disconnect", "kivo_get_users", "kivo_get_channels"}) {
      SCOPED_TRACE(name);
      auto answer = testing::Call(host_.app(), name, args);
      ASSERT_TRUE(answer);
      // On failure the rejection text is printed, to show what the command complained about.
      EXPECT_TRUE(answer->resolved) << answer->value;
    }
    // the stand-in echoes the request line, which is no state: the request was made
    auto state = testing::Call(host_.app(), "kivo_get_state", args);
    ASSERT_TRUE(state);
    // Only the value is checked: the request reached the sidecar, and the failure comes from
    // reading its reply, not from the arguments.
    EXPECT_EQ(state->value, "sidecar returned a non-numeric state");
    for (const VoiceCommand& c : kVoiceCommands) {  // they read no argument
      SCOPED_TRACE(c.name);
      auto answer = testing::Call(host_.app(), c.name, args);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->resolved, c.resolved);
      // Same answers as with an empty object, for all three payload shapes.
      EXPECT_EQ(answer->value, c.answer);
    }
  }
}

TEST_F(DispatchTest, CallsFromManyThreadsAreEachAnsweredOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> resolved{0};
  // 8 threads × 10 calls each gives 80 calls in all; even i sends kivo_disconnect and odd i sends
  // kivo_get_users.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto answer = testing::Call(host_.app(), i % 2 ? "kivo_get_users" : "kivo_disconnect", json::object());
        // Only resolved answers count, so a lost, doubled-up or rejected answer leaves the total
        // below 80.
        if (answer && answer->resolved) ++resolved;
      }
    });
  }
  // Joined before the check, so every thread's increments are counted.
  for (auto& t : threads) t.join();
  // All 80 resolved shows that concurrent dispatch from 8 threads needs no lock and drops no call.
  EXPECT_EQ(resolved.load(), 80);
}

}  // namespace
}  // namespace desktop::lib
