// The bridge's test host with the program's voice engine behind it, joined
// as start-up joins them: the voice packets the sidecar sends go into the
// voice engine's jitter buffers, and the voice limits it states to the
// capture encoder.
#pragma once

#include <filesystem>
#include <memory>

#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/voice/capture.h"
#include "client/desktop/src/voice/voice_state.h"

namespace desktop::lib::testing {

class ProgramHost : public bridge::testing::TestHost {
 public:
  explicit ProgramHost(const std::filesystem::path& program_dir)
      : TestHost(program_dir, &voice::push_voice_packet, &voice::set_server_bandwidth, &voice::push_last_voice_packet) {
    app()->state().Manage(std::make_shared<voice::VoiceState>());
  }
};

}  // namespace desktop::lib::testing
