#include "client/desktop/src/lib/voice_commands.h"

#include <string>

namespace desktop::lib {

// PLACEHOLDERS until the audio streams exist; see the header.
CommandResult kivo_voice_start_capture(const Invocation&) { return platform::Fail(std::string(kVoiceUnavailable)); }
CommandResult kivo_voice_stop_capture(const Invocation&) { return platform::Fail(std::string(kVoiceUnavailable)); }
CommandResult kivo_voice_start_playback(const Invocation&) { return platform::Fail(std::string(kVoiceUnavailable)); }
CommandResult kivo_voice_stop_playback(const Invocation&) { return platform::Fail(std::string(kVoiceUnavailable)); }

}  // namespace desktop::lib
