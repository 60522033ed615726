/*
 * Routes a page command by exact name to its body and answers it. A constant table pairs each name
 * with a body and says where that body runs. dispatch_page_command finds the entry, takes over the
 * invocation, and either runs the body on the caller's thread or hands it to platform::spawn_task.
 * run_and_answer turns the body's result into the call's one answer.
 */
#include "client/desktop/src/lib/dispatch.h"

#include <memory>
#include <utility>

#include "client/desktop/src/lib/device_commands.h"
#include "client/desktop/src/lib/identity_commands.h"
#include "client/desktop/src/lib/mumble_url_commands.h"
#include "client/desktop/src/lib/sidecar_commands.h"
#include "client/desktop/src/lib/transmit_commands.h"
#include "client/desktop/src/lib/user_volume_commands.h"
#include "client/desktop/src/lib/voice_commands.h"
#include "client/desktop/src/platform/tasks.h"

namespace desktop::lib {
namespace {

// kInline finishes the body before dispatch_page_command returns; kTask returns at once and the
// body runs later on a spawned task.
enum class Runs { kTask, kInline };

struct Command {
  std::string_view name;
  Runs runs;
  CommandResult (*body)(const Invocation&);
};

// Names must be unique: the lookup keeps the last match, so a repeated name would hide the earlier
// entry.
constexpr Command kCommands[] = {
    {"kivo_connect", Runs::kTask, &kivo_connect},
    {"kivo_disconnect", Runs::kTask, &kivo_disconnect},
    {"kivo_self_mute", Runs::kTask, &kivo_self_mute},
    {"kivo_self_deaf", Runs::kTask, &kivo_self_deaf},
    {"kivo_get_state", Runs::kTask, &kivo_get_state},
    {"kivo_get_users", Runs::kTask, &kivo_get_users},
    {"kivo_get_channels", Runs::kTask, &kivo_get_channels},
    {"kivo_set_voice_debug", Runs::kTask, &kivo_set_voice_debug},
    {"kivo_set_talk_target", Runs::kTask, &kivo_set_talk_target},
    {"kivo_send_text", Runs::kTask, &kivo_send_text},
    {"kivo_voice_start_capture", Runs::kInline, &kivo_voice_start_capture},
    {"kivo_voice_stop_capture", Runs::kInline, &kivo_voice_stop_capture},
    {"kivo_voice_start_playback", Runs::kInline, &kivo_voice_start_playback},
    {"kivo_voice_stop_playback", Runs::kInline, &kivo_voice_stop_playback},
    {"kivo_take_link", Runs::kInline, &kivo_take_link},
    {"kivo_voice_set_transmit", Runs::kInline, &kivo_voice_set_transmit},
    {"kivo_voice_push_to_talk", Runs::kInline, &kivo_voice_push_to_talk},
    {"kivo_voice_set_ptt_key", Runs::kInline, &kivo_voice_set_ptt_key},
    {"kivo_voice_transmit_status", Runs::kInline, &kivo_voice_transmit_status},
    {"kivo_join_channel", Runs::kTask, &kivo_join_channel},
    {"kivo_set_user_volume", Runs::kInline, &kivo_set_user_volume},
    {"kivo_list_audio_devices", Runs::kTask, &kivo_list_audio_devices},
    {"kivo_set_audio_device", Runs::kTask, &kivo_set_audio_device},
    {"kivo_identity", Runs::kTask, &kivo_identity},
    {"kivo_identity_new", Runs::kTask, &kivo_identity_new},
    {"kivo_identity_export", Runs::kTask, &kivo_identity_export},
    {"kivo_identity_import", Runs::kTask, &kivo_identity_import},
    {"kivo_register", Runs::kTask, &kivo_register},
};

// Exactly one answer per call: the value is moved into Resolve on success, otherwise the error
// text goes to Reject.
void run_and_answer(Invocation& call, const Command& command) {
  CommandResult result = command.body(call);
  if (result.ok()) {
    call.responder.Resolve(std::move(result).value());
  } else {
    call.responder.Reject(result.error());
  }
}

}  // namespace

bool dispatch_page_command(Invocation* invocation) {
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    // Compares the whole name, length included, so a 15-byte "kivo_get_state" with a trailing NUL
    // does not match the 14-byte entry.
    if (c.name == invocation->name) command = &c;
  }
  if (command == nullptr) return false;
  // The move happens only after a match, so a declined invocation is left as it was for the host
  // to reject.
  auto call = std::make_shared<Invocation>(std::move(*invocation));
  if (command->runs == Runs::kInline) {
    run_and_answer(*call, *command);
  } else {
    // The lambda copies the shared_ptr, which keeps the invocation alive after this returns;
    // `command` points into the static table and stays valid.
    platform::spawn_task([call, command] { run_and_answer(*call, *command); });
  }
  return true;
}

}  // namespace desktop::lib
