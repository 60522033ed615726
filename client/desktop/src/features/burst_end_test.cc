// The end of a talker's burst on the listening road without audio devices:
// the scripted server relays two talkers' bursts through the tunnel to a
// desktop core (its real kivo-bridge, its reader, its voice engine), one
// burst's last packet carrying the end-of-transmission bit; the speaker's
// callback is then run by the test, as the speaker thread would run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/desktop/src/lib/testing/call_recorder.h"
#include "client/desktop/src/lib/testing/program_host.h"
#include "client/desktop/src/lib/testing/scripted_call.h"
#include "client/desktop/src/lib/testing/trusting_ca.h"
#include "client/desktop/src/voice/playback.h"
#include "client/desktop/src/voice/playout.h"
#include "client/desktop/src/voice/testing/test_util.h"
#include "client/testing/records.h"
#include "client/testing/scripted_server.h"

namespace desktop::voice {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace kt = kivo::testing;

// The relayed packet of `session` (below 128) with `sequence` (below 128):
// one byte each, then the length varint, two bytes with the end bit when
// `last`.
kt::Bytes Relayed(std::uint8_t session, std::uint8_t sequence, const std::vector<std::uint8_t>& opus, bool last) {
  kt::Bytes p{0x80, session, sequence};
  if (last) p.push_back(static_cast<std::uint8_t>(0xA0 | (opus.size() >> 8)));
  p.push_back(static_cast<std::uint8_t>(opus.size() & (last ? 0xFF : 0x7F)));
  p.insert(p.end(), opus.begin(), opus.end());
  return p;
}

// Session 9's burst ends with the flag, session 10's same burst without it:
// both are played to their last packet and nothing is made after it, but
// only 9's stream is over (its numbers up to the end late from now on),
// while 10's stays open, waiting for the number after its last.
class BurstEndOnTheRoad : public lib::testing::TrustingTestCa {};

TEST_F(BurstEndOnTheRoad, TheFlaggedTalkersStreamEndsWithItsLastPacket) {
  bridge::testing::ProgramDir dir;
  dir.Install(KIVO_BRIDGE_PATH);
  kt::ScriptedServer server(ca_->IssueLocalhost("burst-end"));
  lib::testing::ProgramHost host(dir.path());
  VoiceState& voice = *host.app()->state().Get<VoiceState>();
  set_playback_rate(voice, 48000);  // decoders, as a running speaker at 48 kHz has

  ASSERT_NO_FATAL_FAILURE(lib::testing::ConnectToScripted(host, server));

  constexpr std::uint8_t kFirst = 100, kBurst = 20;
  testing::PacketMaker maker;
  for (std::uint8_t i = 0; i < kBurst; ++i) {
    const std::vector<std::uint8_t> opus = maker.Next();
    for (std::uint8_t session : {9, 10}) {
      const bool last = session == 9 && i == kBurst - 1;
      ASSERT_TRUE(server.Send(kt::kUDPTunnel, Relayed(session, static_cast<std::uint8_t>(kFirst + i), opus, last)));
    }
  }
  const auto arrived = [](std::int64_t session, bool last) {
    return [=](const json& e) {
      return e.value("event", "") == "voice_packet" && e.value("session", 0) == session &&
             e.value("sequence", 0) == kFirst + kBurst - 1 && e.contains("last") == last;
    };
  };
  ASSERT_TRUE(host.events().WaitFor(arrived(9, true), 15s));
  ASSERT_TRUE(host.events().WaitFor(arrived(10, false), 15s));

  TalkerHandle flagged = find_talker(voice, 9), open = find_talker(voice, 10);
  ASSERT_TRUE(flagged && open);
  // The speaker callback's two steps for one talker at 10 ms mono: the
  // refill, then 480 samples taken; counts the samples the playout made.
  std::size_t made[2] = {0, 0};
  const auto callback = [&](std::size_t t) {
    Talker& talker = t == 0 ? *flagged : *open;
    std::size_t before;
    {
      std::lock_guard lock(talker.ring.mu);
      before = talker.ring.value.size();
    }
    refill_playback_ring(voice, talker, 480 + kRingMargin);
    std::lock_guard lock(talker.ring.mu);
    std::deque<std::int16_t>& ring = talker.ring.value;
    made[t] += ring.size() - before;
    ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(480, ring.size())));
  };
  int ended_after = -1;  // callbacks until 9's stream was over
  for (int n = 1; n <= 2 * kBurst; ++n) {
    for (std::size_t t = 0; t < 2; ++t) callback(t);
    std::lock_guard lock(flagged->jitter.mu);
    if (ended_after < 0 && flagged->jitter.value.ended_below) ended_after = n;
  }
  // Callback 1 fills the ring with 4 packets and each later one plays one
  // more: the 20th packet is played, and the stream ends, in callback 17.
  EXPECT_EQ(ended_after, kBurst - 3);
  for (std::size_t t = 0; t < 2; ++t) {
    SCOPED_TRACE(t == 0 ? "flagged" : "unflagged");
    Talker& talker = t == 0 ? *flagged : *open;
    EXPECT_EQ(made[t], kBurst * 480u) << "the burst's frames and nothing after them";
    std::lock_guard lock(talker.jitter.mu);
    const JitterState& jitter = talker.jitter.value;
    EXPECT_TRUE(jitter.packets.empty());
    EXPECT_EQ(jitter.started, t == 1);
    EXPECT_EQ(jitter.next_seq, t == 1 ? std::optional<std::int64_t>(kFirst + kBurst) : std::nullopt);
    EXPECT_EQ(jitter.ended_below, t == 0 ? std::optional<std::int64_t>(kFirst + kBurst) : std::nullopt);
  }
}

}  // namespace
}  // namespace desktop::voice
