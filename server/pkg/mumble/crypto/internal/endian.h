// Big-endian loads and stores of 64-bit numbers, which the voice cipher (its
// nonce counters) and the OCB2 mode (its 128-bit blocks) share. Not for use
// outside server/pkg/mumble/crypto.
#pragma once

#include <cstdint>

namespace mumble::crypto::internal {

// The 8 bytes at `p`, byte 0 most significant.
inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Writes `v` to the 8 bytes at `p`, byte 0 most significant.
inline void StoreBigEndian64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

}  // namespace mumble::crypto::internal
