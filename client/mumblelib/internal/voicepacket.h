// Reading a voice packet that the server relays (by UDP or through the TLS
// tunnel): header byte, varint session of the talker, varint sequence, varint
// length (low 13 bits), payload, then anything (ignored).
#pragma once

#include <cstdint>
#include <span>

namespace mumblelib::internal {

struct VoicePacket {
  std::uint32_t session = 0;  // the low 32 bits of the session varint
  std::int64_t sequence = 0;
  std::span<const std::uint8_t> payload;  // points into the parsed bytes
  // The length varint carries the end-of-transmission bit (0x2000): the
  // talker's burst ends with this packet.
  bool last = false;
};

// Fills *out and returns true for a well-formed packet. False for an empty
// input, a varint that is cut off, or a length (value AND 0x1FFF; the
// end-of-transmission bit 0x2000 and higher bits are not part of it) larger
// than the bytes that follow; `last` tells whether that bit was set. The
// header's codec and target bits are not examined. Allocates nothing.
bool parseIncomingVoicePacket(std::span<const std::uint8_t> b, VoicePacket* out);

}  // namespace mumblelib::internal
