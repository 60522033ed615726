/*
 * Parses a relayed voice packet in place, reading the header byte, three varints and a payload
 * that is a subspan of the input. Every varint must decode from the bytes left, and the payload
 * must fit in what follows, otherwise it returns false.
 */
#include "client/mumblelib/internal/voicepacket.h"

#include "server/pkg/mumble/audio/audio.h"

namespace mumblelib::internal {

bool parseIncomingVoicePacket(std::span<const std::uint8_t> b, VoicePacket* out) {
  if (b.empty()) return false;
  std::size_t pos = 1;  // the header byte
  std::int64_t session, sequence, length;
  std::size_t n = mumble::audio::DecodeVarint(b.subspan(pos), &session);
  if (n == 0) return false;  // session cut off
  pos += n;
  n = mumble::audio::DecodeVarint(b.subspan(pos), &sequence);
  if (n == 0) return false;  // sequence cut off
  pos += n;
  n = mumble::audio::DecodeVarint(b.subspan(pos), &length);
  if (n == 0) return false;  // length cut off
  pos += n;
  // Only the low 13 bits are the size. Bytes 90 00 give 0x1000, a size of 4096; bytes A0 02 give
  // size 2 with the end-of-transmission bit 0x2000 set.
  std::size_t size = static_cast<std::size_t>(length & 0x1FFF);
  // Compared against the bytes remaining rather than against pos + size, so no sum is formed.
  if (size > b.size() - pos) return false;  // payload runs past the end
  out->session = static_cast<std::uint32_t>(session);
  out->sequence = sequence;
  out->payload = b.subspan(pos, size);
  out->last = (length & mumble::audio::EndOfTransmissionFlag) != 0;
  return true;
}

}  // namespace mumblelib::internal
