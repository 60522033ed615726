/*
 * Writes and reads control-channel frames. WritePacket puts a big-endian type and length header in
 * front of the payload and hands the whole frame to one Write. ReadPacket reads the header, checks
 * the length, then reads exactly that many payload bytes.
 */
#include "server/pkg/mumble/protocol/protocol.h"

namespace mumble::protocol {

Error WritePacket(Writer& w, MessageType type, std::span<const std::uint8_t> payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  // Type 3 with a 2-byte payload gives the header 00 03 00 00 00 02.
  const std::uint8_t header[TCPHeaderSize] = {
      static_cast<std::uint8_t>(type >> 8),    static_cast<std::uint8_t>(type),
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8),  static_cast<std::uint8_t>(length)};
  std::vector<std::uint8_t> frame;
  frame.reserve(TCPHeaderSize + payload.size());
  frame.insert(frame.end(), header, header + TCPHeaderSize);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return w.Write(frame);
}

Error ReadPacket(Reader& r, MessageType* type, std::vector<std::uint8_t>* payload) {
  std::uint8_t header[TCPHeaderSize];
  if (Error err = ReadFull(r, header)) return err;
  const auto t = static_cast<MessageType>(header[0] << 8 | header[1]);
  const std::uint32_t length = static_cast<std::uint32_t>(header[2]) << 24 |
                               static_cast<std::uint32_t>(header[3]) << 16 |
                               static_cast<std::uint32_t>(header[4]) << 8 | header[5];
  // Refused before allocating, so a hostile header cannot make us reserve more.
  if (length > MaxPayloadSize) return ErrPayloadTooLarge;
  std::vector<std::uint8_t> body(length);
  // A zero length reads nothing and succeeds; a stream that ends right after the header gives
  // ErrEOF here.
  if (Error err = ReadFull(r, body)) return err;
  *type = t;
  *payload = std::move(body);
  return Error();
}

}  // namespace mumble::protocol
