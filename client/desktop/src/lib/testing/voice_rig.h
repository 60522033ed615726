// The rig of the voice measurement programs: a private PulseAudio daemon, a
// murmurd, and two desktop cores (in-process hosts, each with its own
// kivo-bridge) connected to it, A talking and B listening through the page
// commands. Set-up failures throw std::runtime_error.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/desktop/src/bridge/testing/test_host.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/testing/murmur_fixture.h"
#include "client/testing/pulse_fixture.h"

namespace desktop::voice::rig {

// How well the speaker's envelope (10 ms windows) follows the microphone's:
// the median, over the one-second pieces of the speech, of each piece's
// correlation at its own best lag (up to 3 s). Pieces are aligned one by
// one because the virtual devices now and then drop a stretch of audio
// when the daemon's timer runs late, which shifts everything after it; how
// far the speech shifts is what a listener would notice, so it is measured
// too.
struct Likeness {
  double pieces = 0.0;    // the median over the pieces
  double whole = 0.0;     // the whole speech at one lag
  std::size_t lag = 0;    // that lag, in windows
  std::size_t shift = 0;  // how far the lags of the pieces heard well spread, in windows
  std::string lags;       // each piece's correlation and lag, for the log
};

inline Likeness CompareEnvelopes(const std::vector<double>& said, const std::vector<double>& heard) {
  constexpr std::size_t kPiece = 100, kMaxLag = 300;
  constexpr double kHeardWell = 0.8;
  Likeness out;
  kivo::testing::BestLag whole = kivo::testing::FindBestLag(said, heard, kMaxLag);
  out.whole = whole.correlation;
  out.lag = whole.lag;
  std::vector<double> pieces;
  std::size_t first = kMaxLag, last = 0;
  for (std::size_t at = 0; at + kPiece <= said.size(); at += kPiece) {
    std::vector<double> piece(said.begin() + static_cast<std::ptrdiff_t>(at),
                              said.begin() + static_cast<std::ptrdiff_t>(at + kPiece));
    std::vector<double> later(heard.begin() + static_cast<std::ptrdiff_t>(std::min(at, heard.size())), heard.end());
    const kivo::testing::BestLag best = kivo::testing::FindBestLag(piece, later, kMaxLag);
    pieces.push_back(best.correlation);
    char text[32];
    std::snprintf(text, sizeof text, " %.2f@%zums", best.correlation, best.lag * 10);
    out.lags += text;
    if (best.correlation > kHeardWell) {
      first = std::min(first, best.lag);
      last = std::max(last, best.lag);
    }
  }
  if (pieces.empty()) return out;
  out.shift = last >= first ? last - first : 0;
  std::sort(pieces.begin(), pieces.end());
  out.pieces = pieces[pieces.size() / 2];
  return out;
}

// Plays the WAV file `speech` into the microphone while `recorder` records
// the speaker, and compares what was heard from the moment the speech began
// with what was said, once a second past its end has been recorded. The
// recorder records already (it waits for its first samples), so every lag
// is the road's own.
inline Likeness SpeakAndListen(const kivo::testing::PulseServer& pulse, kivo::testing::PulseRecorder& recorder,
                               const std::string& speech) {
  using namespace std::chrono_literals;
  const std::vector<std::int16_t> said = kivo::testing::ReadSamples(speech);
  const std::size_t start = recorder.Recorded();
  kivo::testing::PulsePlayer player(pulse, speech);
  if (!player.Wait(60s)) throw std::runtime_error("paplay did not finish");
  if (!recorder.WaitForSamples(start + said.size() + 48000, 30s)) {
    throw std::runtime_error("the speaker's recording stalled");
  }
  std::vector<std::int16_t> heard = recorder.Snapshot();
  heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(std::min(start, heard.size())));
  return CompareEnvelopes(kivo::testing::Envelope(said, 480), kivo::testing::Envelope(heard, 480));
}

inline nlohmann::json Call(bridge::testing::TestHost& host, const std::string& name,
                           nlohmann::json args = nlohmann::json::object()) {
  auto answer = lib::testing::Call(host.app(), name, std::move(args));
  if (!answer || !answer->resolved) {
    throw std::runtime_error(name + " failed: " + (answer ? answer->value.dump() : "no answer"));
  }
  return answer->value;
}

// What the listener got of one stretch of speech: how it sounded, and the
// talker's voice packets that reached it.
struct Heard {
  Likeness likeness;
  std::int64_t packets = 0;  // received, between the first and the last of them
  std::int64_t missing = 0;  // sequence numbers in that span that never came
  std::int64_t gaps = 0;     // runs of them
  std::int64_t longest_gap = 0;
  double mean_bytes = 0.0;   // Opus bytes per received packet
  double peak_bytes = 0.0;   // the same over the fullest second (100 sequence numbers)
  double MissingShare() const { return packets + missing > 0 ? double(missing) / double(packets + missing) : 0.0; }
};

// The voice packets among `events`: the sequence numbers that came, and the
// Opus bytes of each.
inline Heard CountPackets(const std::vector<nlohmann::json>& events) {
  std::map<std::int64_t, std::size_t> bytes;
  for (const nlohmann::json& e : events) {
    if (e.value("event", "") != "voice_packet") continue;
    const std::string data = e.value("data", "");
    bytes[e.value("sequence", std::int64_t{0})] =
        data.size() / 4 * 3 - static_cast<std::size_t>(std::count(data.begin(), data.end(), '='));
  }
  Heard out;
  if (bytes.empty()) return out;
  out.packets = static_cast<std::int64_t>(bytes.size());
  out.missing = bytes.rbegin()->first - bytes.begin()->first + 1 - out.packets;
  std::map<std::int64_t, std::pair<double, int>> seconds;
  double total = 0.0;
  std::int64_t previous = bytes.begin()->first - 1;
  for (auto [sequence, n] : bytes) {
    if (sequence != previous + 1) {
      ++out.gaps;
      out.longest_gap = std::max(out.longest_gap, sequence - previous - 1);
    }
    previous = sequence;
    total += double(n);
    auto& [sum, count] = seconds[sequence / 100];
    sum += double(n);
    ++count;
  }
  out.mean_bytes = total / double(out.packets);
  for (const auto& [second, sum_count] : seconds) {
    if (sum_count.second >= 50) out.peak_bytes = std::max(out.peak_bytes, sum_count.first / sum_count.second);
  }
  return out;
}

class TwoCores {
 public:
  explicit TwoCores(const std::string& bridge_path, kivo::testing::MurmurOptions murmur = {})
      : murmur_(ca_, std::move(murmur)) {
    pulse_.UseInThisProcess();
    setenv("SSL_CERT_FILE", ca_.ca_file().c_str(), 1);  // inherited by both kivo-bridges
    murmur_.Start();
    dir_.Install(bridge_path);
    Join(a, "alice");
    Join(b, "bob");
  }
  ~TwoCores() {
    StopAudio();
    try {
      Call(a, "kivo_disconnect");
      Call(b, "kivo_disconnect");
    } catch (const std::exception&) {
      // the rig goes down all the same
    }
  }

  // Starts B's speaker and A's microphone. With `record_speaker`, B's
  // speaker is recorded from before it opens, for Speak (see PulseRecorder).
  void StartAudio(bool record_speaker = false) {
    if (record_speaker) speaker_.emplace(pulse_);
    Call(b, "kivo_voice_start_playback");
    Call(a, "kivo_voice_start_capture");
  }
  void StopAudio() {
    lib::testing::Call(a.app(), "kivo_voice_stop_capture", nlohmann::json::object());
    lib::testing::Call(b.app(), "kivo_voice_stop_playback", nlohmann::json::object());
    speaker_.reset();
  }

  // Plays the WAV file `speech` into A's microphone while recording B's
  // speaker; what B heard and received meanwhile. Audio must run, started
  // with `record_speaker`.
  Heard Speak(const std::string& speech) {
    if (!speaker_) throw std::logic_error("Speak needs StartAudio(true)");
    const std::size_t first_event = b.events().Events().size();
    const Likeness likeness = SpeakAndListen(pulse_, *speaker_, speech);
    std::vector<nlohmann::json> events = b.events().Events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(first_event));
    Heard out = CountPackets(events);
    out.likeness = likeness;
    return out;
  }

  kivo::testing::PulseServer& pulse() { return pulse_; }
  // Where a further core finds kivo-bridge.
  const std::filesystem::path& program_dir() const { return dir_.path(); }

  // Connects `host` to the rig's murmurd as `name` and waits until it is in.
  void Join(bridge::testing::TestHost& host, const std::string& name) {
    Call(host, "kivo_connect", {{"host", "127.0.0.1"}, {"port", murmur_.port()}, {"username", name}, {"password", ""}});
    auto connected = host.events().WaitFor(
        [](const nlohmann::json& e) { return e.value("event", "") == "state_change" && e.value("state", 0) == 3; },
        std::chrono::seconds(15));
    if (!connected) throw std::runtime_error(name + " did not connect: " + murmur_.Log());
  }

 private:
  kivo::testing::PulseServer pulse_;
  kivo::testing::CertAuthority ca_;
  kivo::testing::MurmurServer murmur_;
  bridge::testing::ProgramDir dir_;
  std::optional<kivo::testing::PulseRecorder> speaker_;

 public:
  lib::testing::ProgramHost a{dir_.path()};
  lib::testing::ProgramHost b{dir_.path()};
};

}  // namespace desktop::voice::rig
