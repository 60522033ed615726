// The page event "transmit_state" through the page commands, on a scripted
// audio host: one event per edge of what the microphone's gate sends (push
// to talk held and let go, a mute, a stream that failed, capture stopped),
// none per frame, and the last state told is "not sending" once capture
// stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/voice/testing/fake_audio_host.h"

namespace desktop::voice {
namespace {

using nlohmann::json;
using platform::audio::Direction;
using testing::FakeAudioHost;
using namespace std::chrono_literals;

// Public: the steps of a case act on it.
class TransmitState : public ::testing::Test {
 public:
  TransmitState() { host_.app()->state().Manage(std::make_shared<platform::audio::HostOverride>(audio_)); }
  ~TransmitState() override { Call("kivo_voice_stop_capture"); }

  void Call(const std::string& name, json args = json::object()) {
    auto answer = lib::testing::Call(host_.app(), name, std::move(args));
    EXPECT_TRUE(answer && answer->resolved) << name << ": " << (answer ? answer->value.dump() : "no answer");
  }
  TransmitControl& control() { return *host_.app()->state().Get<VoiceState>()->transmit; }
  // Ten frames of quiet into the microphone stream that runs now.
  void Frames() {
    const std::vector<float> frame(480, 0.0f);
    for (int i = 0; i < 10; ++i) {
      bool pushed = false;
      for (std::size_t n = 0; n < audio_->builds() && !pushed; ++n) pushed = audio_->PushInput(n, frame);
      ASSERT_TRUE(pushed) << "no microphone stream runs";
    }
  }
  // Every "transmit_state" told so far, once `count` of them were.
  std::vector<bool> Told(std::size_t count) {
    const auto is_state = bridge::testing::IsEvent("transmit_state");
    if (count > 0) host_.events().WaitFor(is_state, 5000ms, count - 1);
    std::vector<bool> told;
    for (const json& e : host_.events().Events()) {
      if (is_state(e)) told.push_back(e.value("sending", false));
    }
    return told;
  }

  bridge::testing::ProgramDir dir_;  // no sidecar in it: frames are dropped
  lib::testing::ProgramHost host_{dir_.path()};
  std::shared_ptr<FakeAudioHost> audio_ = std::make_shared<FakeAudioHost>();
};

struct Step {
  const char* what;
  std::function<void(TransmitState&)> act;
  std::vector<bool> told;  // every event since capture started, after the step
};

void RunSteps(TransmitState& t, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act(t);
    EXPECT_EQ(t.Told(step.told.size()), step.told);
  }
}

TEST_F(TransmitState, PushToTalkTellsOneTrueWhenHeldAndOneFalseWhenLetGo) {
  Call("kivo_voice_set_transmit", {{"mode", "push_to_talk"}, {"threshold", 40}});
  Call("kivo_voice_start_capture");
  const auto hold = [](const char* source, bool held) {
    return [=](TransmitState& t) { t.Call("kivo_voice_push_to_talk", {{"held", held}, {"source", source}}); };
  };
  RunSteps(*this, {
                      {"frames, not held", [](TransmitState& t) { t.Frames(); }, {}},
                      {"button held", hold("button", true), {}},
                      {"its frames", [](TransmitState& t) { t.Frames(); }, {true}},
                      {"more frames", [](TransmitState& t) { t.Frames(); }, {true}},
                      {"the key held too", hold("key", true), {true}},
                      {"the button let go, the key still held", hold("button", false), {true}},
                      {"frames", [](TransmitState& t) { t.Frames(); }, {true}},
                      {"the key let go", hold("key", false), {true}},
                      {"the burst's last frame and quiet", [](TransmitState& t) { t.Frames(); }, {true, false}},
                      {"more quiet", [](TransmitState& t) { t.Frames(); }, {true, false}},
                      {"the global key held",
                       [](TransmitState& t) {
                         t.control().global_key_held = true;
                         t.Frames();
                       },
                       {true, false, true}},
                      {"capture stopped while held",
                       [](TransmitState& t) { t.Call("kivo_voice_stop_capture"); },
                       {true, false, true, false}},
                  });
  EXPECT_EQ(Told(0), (std::vector<bool>{true, false, true, false})) << "nothing after the stop";
  const std::vector<std::string> texts = host_.events().Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), R"({"event":"transmit_state","sending":true})"), 2);
}

TEST_F(TransmitState, ContinuousTellsOnceAtTheFirstFrameThenOnlyAtMuteFailureAndStop) {
  Call("kivo_voice_start_capture");
  RunSteps(
      *this,
      {
          {"before any frame", [](TransmitState&) {}, {}},
          {"frames", [](TransmitState& t) { t.Frames(); }, {true}},
          {"many frames",
           [](TransmitState& t) {
             for (int i = 0; i < 10; ++i) t.Frames();
           },
           {true}},
          {"muted",
           [](TransmitState& t) {
             t.control().muted = true;
             t.Frames();
           },
           {true, false}},
          {"unmuted",
           [](TransmitState& t) {
             t.control().muted = false;
             t.Frames();
           },
           {true, false, true}},
          // the stream is built again a second later; until then nothing is sent
          {"the stream failed",
           [](TransmitState& t) {
             t.audio_->Update(Direction::kInput, [](auto& s) { s.build_error = "no server"; });
             ASSERT_TRUE(t.audio_->RaiseError(0, "server gone"));
           },
           {true, false, true, false}},
          {"capture stopped", [](TransmitState& t) { t.Call("kivo_voice_stop_capture"); }, {true, false, true, false}},
      });
  EXPECT_EQ(Told(0), (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace desktop::voice
