// The CryptSetup record, with which the server keys the voice cipher and
// either side resynchronises its nonces.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "server/pkg/mumble/protocol/messages/message.h"

namespace mumble::protocol::messages {

// MessageCryptSetup (15). Key tells absent from empty: Marshal writes it
// whenever it is present, an empty one as 0A 00, and the nonces only when
// they are non-empty. Unmarshal follows the common rules; a field 1 that is
// present makes Key present, also with zero length.
struct CryptSetup final : Message {
  std::optional<std::vector<std::uint8_t>> Key;  // 1
  std::vector<std::uint8_t> ClientNonce;         // 2
  std::vector<std::uint8_t> ServerNonce;         // 3

  Error Marshal(std::vector<std::uint8_t>* out) const override;
  Error Unmarshal(std::span<const std::uint8_t> payload) override;
  bool operator==(const CryptSetup&) const = default;
};

}  // namespace mumble::protocol::messages
