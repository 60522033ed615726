// Voice under the server's bandwidth limit: for each limit, a murmurd with
// that `bandwidth=`, two desktop cores on it, speech played into A's
// microphone and B's speaker recorded. Prints, per limit, the limit A's
// sidecar reported, the bitrate A's encoder was set to, the share of A's
// voice packets that never reached B (and in how many runs, the longest of
// them), the Opus bytes per packet (mean, and
// over the fullest second), and how well B's speaker followed the speech
// (the envelope correlation of the voice suites).
//
// Usage: voice_bandwidth [LIMIT...] (bit/s; 40000 48000 56000 64000 72000
// when left out). Needs pulseaudio, murmurd, sox and espeak-ng.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/desktop/src/lib/testing/voice_rig.h"
#include "client/desktop/src/voice/voice_state.h"

namespace {

using namespace std::chrono_literals;
namespace kt = kivo::testing;

constexpr const char* kSpeech =
    "The quick brown fox jumps over the lazy dog. Seven silver swans swam silently seaward. "
    "One, two, three, four, five. She sells sea shells by the sea shore, and the shells she sells are surely "
    "sea shells. Peter Piper picked a peck of pickled peppers.";

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> limits;
  for (int i = 1; i < argc; ++i) {
    const int limit = std::atoi(argv[i]);
    if (limit <= 0) {
      std::fprintf(stderr, "usage: voice_bandwidth [LIMIT...]\n");
      return 2;
    }
    limits.push_back(limit);
  }
  if (limits.empty()) limits = {40000, 48000, 56000, 64000, 72000};
  try {
    kt::TempDir dir("kivo-bandwidth");
    const std::string speech = dir.File("speech.wav");
    kt::MakeSpeech(speech, kSpeech);
    std::printf("%8s %8s %8s %8s %8s %5s %8s %11s %11s %9s\n", "limit", "stated", "bitrate", "packets", "missing",
                "gaps", "longest", "mean bytes", "peak bytes", "envelope");
    for (int limit : limits) {
      kt::MurmurOptions options;
      options.autoban = false;
      options.bandwidth = limit;
      desktop::voice::rig::TwoCores rig(KIVO_BRIDGE_PATH, options);
      rig.StartAudio(true);
      desktop::voice::rig::Heard heard = rig.Speak(speech);
      auto stated = rig.a.events().WaitFor(desktop::bridge::testing::IsEvent("max_bandwidth"), 0ms);
      const int bitrate = rig.a.app()->state().Get<desktop::voice::VoiceState>()->capture_bitrate->load();
      std::printf("%8d %8s %8d %8lld %7.2f%% %5lld %8lld %11.1f %11.1f %9.3f\n", limit,
                  stated ? std::to_string(stated->value("maxBandwidth", 0)).c_str() : "-", bitrate,
                  static_cast<long long>(heard.packets), 100.0 * heard.MissingShare(),
                  static_cast<long long>(heard.gaps), static_cast<long long>(heard.longest_gap), heard.mean_bytes,
                  heard.peak_bytes, heard.likeness.pieces);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "voice_bandwidth: %s\n", e.what());
    return 1;
  }
  return 0;
}
