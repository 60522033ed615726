// BuildPacket of a typical 10 ms Opus frame, once per outgoing voice packet.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "server/pkg/mumble/audio/audio.h"

namespace {

void BM_BuildPacketOpus60(benchmark::State& state) {
  const std::vector<std::uint8_t> frame(60, 0x5A);
  std::int64_t sequence = 100000;
  for (auto _ : state) {
    auto packet = mumble::audio::BuildPacket(mumble::audio::CodecOpus, 0, sequence++, frame);
    benchmark::DoNotOptimize(packet.data());
  }
}
BENCHMARK(BM_BuildPacketOpus60);

}  // namespace
