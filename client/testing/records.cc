// The scripted server's record builder and readers.
#include "client/testing/records.h"

#include "server/pkg/mumble/audio/audio.h"
#include "server/pkg/mumble/protocol/wire/wire.h"

namespace kivo::testing {

namespace wire = mumble::protocol::wire;
using mumble::Error;

// Writes the tag with the varint wire type, then the value through AppendVarint. Returning *this
// lets calls chain, so fields land in the payload in call order.
Fields& Fields::Varint(std::uint32_t field, std::uint64_t value) {
  wire::AppendTag(&payload_, field, wire::WireVarint);
  wire::AppendVarint(&payload_, value);
  return *this;
}

Fields& Fields::String(std::uint32_t field, std::string_view text) {
  wire::AppendString(&payload_, field, text);
  return *this;
}

Fields& Fields::Bytes(std::uint32_t field, std::span<const std::uint8_t> bytes) {
  wire::AppendBytes(&payload_, field, bytes);
  return *this;
}

// No tag or length is added. The bytes land in the payload exactly as given and can leave it
// unreadable by Decoded::Parse.
Fields& Fields::Raw(std::span<const std::uint8_t> bytes) {
  payload_.insert(payload_.end(), bytes.begin(), bytes.end());
  return *this;
}

// Each turn of the loop consumes one tag and then one value, advancing by the byte count each
// reader reports. Any reader error throws away every field read so far. Example: {0x0A, 0x05,
// 0x01} is field 1, length-delimited, claiming 5 bytes with only 1 left, so the result is empty.
std::optional<Decoded> Decoded::Parse(std::span<const std::uint8_t> payload) {
  Decoded d;
  while (!payload.empty()) {
    Field f;
    wire::WireType type;
    std::size_t n = 0;
    if (wire::ReadTag(payload, &f.number, &type, &n)) return std::nullopt;
    payload = payload.subspan(n);
    f.wire_type = type;
    Error err;
    if (type == wire::WireVarint) {
      err = wire::ReadVarint(payload, &f.varint, &n);
    } else if (type == wire::WireLengthDelimited) {
      err = wire::ReadLengthDelimited(payload, &f.bytes, &n);
    } else if (type == wire::WireFixed32) {
      std::uint32_t v = 0;
      err = wire::ReadFixed32(payload, &v, &n);
      f.varint = v;
    } else {
      // Any other wire type is stepped over by SkipField. The field is still kept with its number
      // and type, its varint left at 0 and its bytes empty.
      err = wire::SkipField(payload, type, &n);
    }
    if (err) return std::nullopt;
    payload = payload.subspan(n);
    d.fields.push_back(std::move(f));
  }
  return d;
}

bool Decoded::Has(std::uint64_t number) const {
  for (const auto& f : fields) {
    if (f.number == number) return true;
  }
  return false;
}

// Scans every field and overwrites on each match, so the last occurrence wins. The match is by
// number only, so a length-delimited field of that number yields 0.
std::uint64_t Decoded::Varint(std::uint64_t number, std::uint64_t absent) const {
  std::uint64_t v = absent;
  for (const auto& f : fields) {
    if (f.number == number) v = f.varint;
  }
  return v;
}

// The same last-wins scan: after String(3, "x") then Bytes(3, {7}) the result is {7}. An absent
// field gives an empty vector.
kivo::testing::Bytes Decoded::ByteString(std::uint64_t number) const {
  kivo::testing::Bytes v;
  for (const auto& f : fields) {
    if (f.number == number) v = f.bytes;
  }
  return v;
}

std::string Decoded::String(std::uint64_t number) const {
  auto b = ByteString(number);
  return std::string(b.begin(), b.end());
}

// Reads the header byte, then the sequence and length varints; DecodeVarint reporting 0 bytes
// means a bad or truncated varint. Example: {0x9E, 0x05, 0x02, 0xAA, 0xBB} gives codec 4, target
// 30, sequence 5 and payload {0xAA, 0xBB}.
std::optional<ClientVoice> ClientVoice::Parse(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  ClientVoice v;
  v.header = packet[0];
  std::size_t pos = 1;
  std::size_t n = mumble::audio::DecodeVarint(packet.subspan(pos), &v.sequence);
  if (n == 0) return std::nullopt;
  pos += n;
  std::int64_t length = 0;
  n = mumble::audio::DecodeVarint(packet.subspan(pos), &length);
  if (n == 0) return std::nullopt;
  pos += n;
  // Only the low 13 bits are the size; the end-of-transmission bit is tested apart. {0x80, 0x05,
  // 0x03, 0xAA} claims 3 bytes with 1 left and is refused. Bytes after the payload are ignored.
  std::size_t size = static_cast<std::size_t>(length & 0x1FFF);
  if (size > packet.size() - pos) return std::nullopt;
  v.last = (length & mumble::audio::EndOfTransmissionFlag) != 0;
  v.payload.assign(packet.begin() + static_cast<std::ptrdiff_t>(pos),
                   packet.begin() + static_cast<std::ptrdiff_t>(pos + size));
  return v;
}

}  // namespace kivo::testing
