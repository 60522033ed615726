/*
 * Encodes and decodes CryptSetup, whose Key can be present but empty. Marshal writes Key itself
 * and the nonces through the zero-skipping PutBytes. Unmarshal reads fields through the shared
 * Decode loop and skips any number it does not know.
 */
#include "server/pkg/mumble/protocol/messages/crypt_setup.h"

#include "server/pkg/mumble/protocol/messages/internal/codec.h"

namespace mumble::protocol::messages {

using internal::Decoder;
using wire::WireType;

Error CryptSetup::Marshal(std::vector<std::uint8_t>* out) const {
  out->clear();
  // Calls wire::AppendBytes directly rather than PutBytes, because PutBytes would drop an empty
  // key and lose its presence.
  if (Key) wire::AppendBytes(out, 1, *Key);
  internal::PutBytes(out, 2, ClientNonce);
  internal::PutBytes(out, 3, ServerNonce);
  return Error();
}

Error CryptSetup::Unmarshal(std::span<const std::uint8_t> payload) {
  return internal::Decode(payload, [this](Decoder& d, std::uint64_t field, WireType type) {
    // This is a fresh local for each field, so a Key set by an earlier occurrence is kept if a
    // later occurrence fails.
    std::vector<std::uint8_t> key;
    switch (field) {
      case 1:
        // Read aside first, so a failed read leaves Key absent.
        if (Error err = d.Bytes(&key)) return err;
        Key = std::move(key);
        return Error();
      case 2: return d.Bytes(&ClientNonce);
      case 3: return d.Bytes(&ServerNonce);
      default: return d.Skip(type);
    }
  });
}

}  // namespace mumble::protocol::messages
