// Decoding the UserState a server sends for each user on joining: session,
// actor, name, user id, channel, certificate hash, a comment and a few flags.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "server/pkg/mumble/protocol/messages/channel_user.h"

namespace {

namespace messages = mumble::protocol::messages;

std::vector<std::uint8_t> TypicalUserState() {
  messages::UserState u;
  u.Session = 17;
  u.Actor = 17;
  u.Name = "alice.example";
  u.UserID = 42;
  u.ChannelID = 3;
  u.Hash = "8f6e1c2a9b3d4e5f60718293a4b5c6d7e8f90a1b";
  u.Comment = "Back in ten minutes. Ping me in the Lobby channel if something is on fire.";
  u.SelfMute = true;
  u.SelfDeaf = false;
  u.PrioritySpeaker = true;
  u.SetFields = messages::UserStateSetSession | messages::UserStateSetActor |
                messages::UserStateSetName | messages::UserStateSetUserID |
                messages::UserStateSetChannelID | messages::UserStateSetHash |
                messages::UserStateSetComment | messages::UserStateSetSelfMute |
                messages::UserStateSetSelfDeaf | messages::UserStateSetPrioritySpeaker;
  std::vector<std::uint8_t> payload;
  u.Marshal(&payload);
  return payload;
}

void BM_UserStateUnmarshal(benchmark::State& state) {
  const std::vector<std::uint8_t> payload = TypicalUserState();
  for (auto _ : state) {
    messages::UserState u;  // callers decode into a fresh record
    mumble::Error err = u.Unmarshal(payload);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(u);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_UserStateUnmarshal);

}  // namespace
