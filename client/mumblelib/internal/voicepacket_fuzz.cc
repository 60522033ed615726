// Any bytes a server may send as a voice packet: parsing never reads outside
// the input, and a payload it reports lies inside it.
//   build/fuzz/fuzz/voicepacket_fuzz -runs=1000000 CORPUS_DIR
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/mumblelib/internal/voicepacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  mumblelib::internal::VoicePacket p;
  if (!mumblelib::internal::parseIncomingVoicePacket(in, &p)) return 0;
  if (p.payload.size() > 0x1FFF) std::abort();
  if (p.payload.data() < data || p.payload.data() + p.payload.size() > data + size) std::abort();
  return 0;
}
