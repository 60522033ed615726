// OCB2 authenticated encryption over any 16-byte block cipher. Mumble's
// classic voice cipher is this mode with AES-128, 16-byte nonces, no
// associated data, and only the first three bytes of the 16-byte tag sent
// with each datagram.
//
// The mode follows the published OCB2 steps exactly and treats no block apart
// because of its content. Note that OCB2 has published forgery attacks; it is
// here for compatibility with servers that speak the classic voice cipher.
//
// Blocks are 128-bit numbers with byte 0 most significant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "server/pkg/mumble/error/error.h"

namespace mumble::crypto::ocb2 {

inline constexpr std::size_t kBlockSize = 16;  // bytes per cipher block
inline constexpr std::size_t kNonceSize = 16;
inline constexpr std::size_t kTagSize = 16;  // the full tag; callers choose how much of it they carry

using Block = std::array<std::uint8_t, kBlockSize>;

// A block cipher with a fixed key. The operations run on whole blocks, one or
// many per call (a call costs more than a block, so callers batch).
class BlockCipher {
 public:
  virtual ~BlockCipher() = default;

  // Bytes per block.
  virtual std::size_t BlockSize() const = 0;

  // Encrypt or decrypt src block by block (ECB) into dst. Preconditions:
  // src.size() is a multiple of BlockSize(), dst.size() >= src.size(), and dst
  // either is src exactly or does not overlap it. The AES-128 cipher stops
  // the program with "ocb2: partial block" on a partial block or a short dst.
  // Safe to call concurrently.
  virtual void EncryptBlocks(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) const = 0;
  virtual void DecryptBlocks(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) const = 0;
};

// Makes the AES-128 block cipher (OpenSSL, which uses the processor's AES
// instructions where present) from a 16-byte key. Fails with
// "ocb2: AES-128 key must be 16 bytes" for any other size, or with an
// "ocb2: " text when OpenSSL cannot set up the cipher.
Error NewAES128(std::span<const std::uint8_t> key, std::unique_ptr<BlockCipher>* out);

// Encrypts src (any length, also 0) under nonce: writes src.size() ciphertext
// bytes to the start of dst and the first min(tagLen, tag.size()) bytes of the
// full tag to tag. Never fails.
//
// Preconditions: cipher.BlockSize() == 16 and nonce.size() == 16, else the
// program stops with "ocb2: invalid block or nonce size"; tagLen <= 16, else it
// stops with "ocb2: invalid tag length"; dst.size() >= src.size(), else it
// stops with "ocb2: dst shorter than src"; dst does not overlap src.
void Encrypt(const BlockCipher& cipher, std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
             std::span<const std::uint8_t> nonce, std::span<std::uint8_t> tag, std::size_t tagLen);

// Decrypts src under nonce into the start of dst and returns true when tag
// equals the first tag.size() bytes of the computed full tag. An empty tag or
// one longer than 16 bytes never matches. The comparison takes the same time
// wherever a difference lies. dst is written also on a mismatch; the caller
// must not use it then. Preconditions as for Encrypt (without the tag length).
bool Decrypt(const BlockCipher& cipher, std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
             std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> tag);

// Doubling in GF(2^128) with the OCB2 polynomial: shift left by one bit across
// all 16 bytes; if a 1 was shifted out of byte 0, XOR byte 15 with 0x87.
Block times2(const Block& b);

// times2(b) XOR b.
Block times3(const Block& b);

}  // namespace mumble::crypto::ocb2
