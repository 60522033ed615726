/*
 * Serves the page commands that set and read the microphone gate's TransmitControl, which
 * VoiceState holds behind a shared pointer. Each command reads and checks all its arguments before
 * its first store, so a rejected call leaves the control as it was. The global push-to-talk key
 * uses one X11 watcher per app. It is made lazily under PushToTalkKey's mutex and writes
 * global_key_held from its own callback. transmit_state_reporter turns a SendingWatch's edges into
 * "transmit_state" page events, and kivo_voice_transmit_status drains the peak level that the
 * audio side accumulates.
 */
#include "client/desktop/src/lib/transmit_commands.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "client/desktop/src/platform/keys/key_watcher.h"
#include "client/desktop/src/voice/voice_state.h"

namespace desktop::lib {
namespace {

using voice::TransmitControl;
using voice::TransmitMode;

// Placed at start-up, before any page command.
TransmitControl& transmit_control(const platform::AppHandle& app) {
  return *app->state().Required<voice::VoiceState>("VoiceState").transmit;
}

// The global push-to-talk key's watcher, made at the first key set.
struct PushToTalkKey {
  // Serialises watcher creation and Watch calls, so two concurrent kivo_voice_set_ptt_key calls
  // cannot both start a watcher.
  std::mutex mu;
  std::unique_ptr<platform::keys::KeyWatcher> watcher;
};

PushToTalkKey& push_to_talk_key(const platform::AppHandle& app) {
  if (PushToTalkKey* key = app->state().Get<PushToTalkKey>()) return *key;
  app->state().Manage(std::make_shared<PushToTalkKey>());  // a racing call may have placed one first
  // The state is read again instead of keeping the pointer just made, so racing callers all get
  // the one instance the state kept.
  return app->state().Required<PushToTalkKey>("PushToTalkKey");
}

}  // namespace

CommandResult kivo_voice_set_transmit(const Invocation& call) {
  auto mode = read_text(call, "mode");
  if (!mode.ok()) return platform::Fail(mode.error());
  auto threshold = read_u8(call, "threshold");
  if (!threshold.ok()) return platform::Fail(threshold.error());
  TransmitMode chosen;
  if (mode.value() == "continuous") {
    chosen = TransmitMode::kContinuous;
  } else if (mode.value() == "voice_activity") {
    chosen = TransmitMode::kVoiceActivity;
  } else if (mode.value() == "push_to_talk") {
    chosen = TransmitMode::kPushToTalk;
  } else {
    return platform::Fail("unknown transmit mode: " + mode.value());
  }
  // threshold is a u8, so it is never below 0; only the upper bound needs checking, and it is the
  // negated kLeastThresholdDb.
  if (threshold.value() > -voice::kLeastThresholdDb) {
    return platform::Fail("threshold must be 0 to 60 (dB below full scale)");
  }
  TransmitControl& control = transmit_control(call.app);
  // Stored negated, as a level relative to full scale: a threshold of 40 becomes -40.
  control.threshold_db.store(-static_cast<int>(threshold.value()));
  control.mode.store(static_cast<int>(chosen));
  return nlohmann::json(nullptr);
}

CommandResult kivo_voice_push_to_talk(const Invocation& call) {
  auto held = read_bool(call, "held");
  if (!held.ok()) return platform::Fail(held.error());
  auto source = read_text(call, "source");
  if (!source.ok()) return platform::Fail(source.error());
  TransmitControl& control = transmit_control(call.app);
  // Button and key each have their own flag, so letting go of one does not stop sending while the
  // other is still held.
  if (source.value() == "button") {
    control.button_held.store(held.value());
  } else if (source.value() == "key") {
    control.key_held.store(held.value());
  } else {
    return platform::Fail("unknown push-to-talk source: " + source.value());
  }
  return nlohmann::json(nullptr);
}

CommandResult kivo_voice_set_ptt_key(const Invocation& call) {
  auto code = read_text(call, "key");
  if (!code.ok()) return platform::Fail(code.error());
  std::shared_ptr<voice::TransmitControl> control =
      call.app->state().Required<voice::VoiceState>("VoiceState").transmit;
  PushToTalkKey& key = push_to_talk_key(call.app);
  std::lock_guard lock(key.mu);
  if (key.watcher == nullptr) {
    // Once a watcher exists, an empty code is no longer short-circuited here but is handed to
    // Watch.
    if (code.value().empty()) return nlohmann::json(nullptr);  // nothing to watch yet
    auto started =
        platform::keys::start_x11_key_watcher([control](bool held) { control->global_key_held.store(held); });
    // A failed start leaves watcher null, so the next call tries to start it again.
    if (!started.ok()) return platform::Fail(started.error());
    key.watcher = std::move(started).value();
  }
  platform::Status watched = key.watcher->Watch(code.value());
  if (!watched.ok()) return platform::Fail(watched.error());
  return nlohmann::json(nullptr);
}

voice::SendingWatch::Report transmit_state_reporter(const platform::AppHandle& app) {
  // The app is held weakly, so a pending reporter does not keep it alive; each report locks it for
  // that report only.
  return [weak = std::weak_ptr<platform::App>(app)](bool sending) {
    const platform::AppHandle app = weak.lock();
    if (app == nullptr) return;
    (void)app->Emit("kivo://event", sending ? R"({"event":"transmit_state","sending":true})"
                                            : R"({"event":"transmit_state","sending":false})");
  };
}

CommandResult kivo_voice_transmit_status(const Invocation& call) {
  TransmitControl& control = transmit_control(call.app);
  // exchange resets the peak to kSilenceDb, so each call reports the loudest level since the
  // previous call, and kSilenceDb when no frame came in between; -23.46 is rounded to -234.6, then
  // -235, then -23.5.
  const float peak = control.peak_db.exchange(voice::kSilenceDb);
  // One decimal is all a meter shows.
  return nlohmann::json{{"level_db", std::round(peak * 10.0f) / 10.0f}, {"sending", control.sending.load()}};
}

}  // namespace desktop::lib
