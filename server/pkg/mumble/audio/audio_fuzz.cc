// libFuzzer target for the voice varint: DecodeVarint on arbitrary bytes, and
// every decoded value but the most negative one must survive EncodeVarint and
// DecodeVarint unchanged.
//
//   cmake -S . -B /tmp/build-fuzz -G Ninja -DKIVO_FUZZ=ON \
//     -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
//   ninja -C /tmp/build-fuzz audio_fuzz
//   /tmp/build-fuzz/fuzz/audio_fuzz -runs=1000000 CORPUS_DIR
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>

#include "server/pkg/mumble/audio/audio.h"

namespace audio = mumble::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  std::int64_t value = 1;
  const std::size_t n = audio::DecodeVarint(in, &value);
  if (n > size) std::abort();
  if (n == 0) {
    if (value != 0) std::abort();
    return 0;
  }
  // The most negative value is written as F8 bytes only and cannot come back.
  if (value == std::numeric_limits<std::int64_t>::min()) return 0;

  std::uint8_t buf[audio::MaxVarintLen];
  const std::size_t written = audio::EncodeVarint(buf, value);
  std::int64_t again = 0;
  if (audio::DecodeVarint(std::span<const std::uint8_t>(buf, written), &again) != written) std::abort();
  if (again != value) std::abort();
  return 0;
}
