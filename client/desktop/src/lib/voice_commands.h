// The four voice commands, which start and stop the audio threads.
//
// PLACEHOLDERS: the audio streams are not part of the program yet. Each of
// the four rejects its call with kVoiceUnavailable instead of pretending to
// succeed; the bodies that open the devices replace these.
#pragma once

#include <string_view>

#include "client/desktop/src/lib/invocation.h"
#include "client/desktop/src/lib/sidecar_commands.h"

namespace desktop::lib {

inline constexpr std::string_view kVoiceUnavailable = "voice audio is not available yet";

CommandResult kivo_voice_start_capture(const Invocation& call);
CommandResult kivo_voice_stop_capture(const Invocation& call);
CommandResult kivo_voice_start_playback(const Invocation& call);
CommandResult kivo_voice_stop_playback(const Invocation& call);

}  // namespace desktop::lib
