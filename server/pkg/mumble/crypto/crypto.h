// The voice-datagram cipher: everything one connection needs to encrypt and
// authenticate its UDP voice in both directions, in one of three modes.
//
//   ModeLite    the datagram is the plaintext as it is
//   ModeLegacy  Mumble's classic OCB2-AES128: byte 0 of the sender's nonce,
//               3 tag bytes, the ciphertext (plaintext + 4 bytes)
//   ModeSecure  AES-256-GCM: 4 zero bytes and a 64-bit big-endian counter
//               (together the GCM nonce), the ciphertext, the 16-byte tag
//               (plaintext + 28 bytes); no associated data
//
// Errors are values: the three that callers test for are shared constants
// compared by identity, the rest are made with their text when they occur.
// A CryptState has no lock; its owner serialises every call on it.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "server/pkg/mumble/crypto/ocb2/ocb2.h"
#include "server/pkg/mumble/error/error.h"

namespace mumble::crypto {

// The cipher mode, chosen by the server's key length and fixed for the life
// of a state. Any value but ModeLite and ModeLegacy behaves as ModeSecure.
enum Mode : int {
  ModeLite = 0,
  ModeLegacy = 1,
  ModeSecure = 2,
};

inline constexpr std::size_t kLegacyKeySize = 16;
inline constexpr std::size_t kLegacyNonceSize = 16;
inline constexpr std::size_t kLegacyTagSize = 3;  // the bytes of the OCB2 tag a datagram carries
inline constexpr std::size_t kLegacyOverhead = 4;  // bytes a legacy datagram adds
inline constexpr std::size_t kSecureKeySize = 32;
inline constexpr std::size_t kSecureNonceSize = 12;
inline constexpr std::size_t kSecureTagSize = 16;
inline constexpr std::size_t kSecureOverhead = 28;
inline constexpr std::size_t kDecryptHistory = 256;  // entries of the legacy replay history

// The tag does not match.
inline const Error ErrDecryptFailed = Error::New("crypto: decryption failed");
// The datagram is shorter than the mode's overhead.
inline const Error ErrInvalidPacket = Error::New("crypto: invalid packet");
// The datagram was seen before or is too old.
inline const Error ErrReplayDetected = Error::New("crypto: replay detected");

class CryptState {
 public:
  // A state of the given mode, unkeyed, every counter and statistic zero.
  explicit CryptState(Mode mode);

  CryptState(CryptState&&) noexcept;
  CryptState& operator=(CryptState&&) noexcept;
  ~CryptState();

  // Keys the state. Lite: succeeds without looking at its arguments. Legacy:
  // key, encNonce and decNonce must each be 16 bytes, else "crypto: legacy
  // key/nonce size mismatch" and nothing changes. Secure: the key must be 32
  // bytes, else "crypto: secure key must be 32 bytes"; the nonces are ignored.
  // History, counters, window and statistics keep their values.
  Error SetKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> encNonce,
               std::span<const std::uint8_t> decNonce);

  // Encrypts one datagram into dst, which must hold src.size() + Overhead()
  // bytes; the datagram is that many bytes at the start of dst. dst and src
  // must not overlap. Lite copies min(dst, src) bytes. Fails with "crypto: key
  // not set" before SetKey and "crypto: dst too small"; a failure changes
  // nothing.
  Error Encrypt(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);

  // Decrypts one datagram; the plaintext is the first src.size() - Overhead()
  // bytes of dst. dst and src must not overlap. Lite copies min(dst, src)
  // bytes. Errors: "crypto: key not set", ErrInvalidPacket (shorter than the
  // overhead), ErrReplayDetected, ErrDecryptFailed, "crypto: dst too small".
  // Legacy may count Late or Lost before refusing a datagram, and dst may hold
  // unauthenticated bytes after ErrDecryptFailed; secure leaves the state
  // untouched on every failure.
  Error Decrypt(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);

  // Bytes a datagram adds to its plaintext: 0 lite, 4 legacy, 28 otherwise.
  std::size_t Overhead() const;

  // Legacy: a copy of the 16-byte encrypt nonce; other modes: empty.
  std::vector<std::uint8_t> EncNonce() const;

  // Legacy: replaces the decrypt nonce (history and statistics stay); any
  // length but 16 fails with "crypto: legacy dec nonce must be 16 bytes" and
  // changes nothing. Other modes: no effect, no error.
  Error SetDecNonce(std::span<const std::uint8_t> nonce);

  // Statistics; they wrap around at 2^32. Resync is never raised.
  std::uint32_t Good() const { return good_; }
  std::uint32_t Late() const { return late_; }
  std::uint32_t Lost() const { return lost_; }
  std::uint32_t Resync() const { return resync_; }

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const;
  };
  using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
  using Nonce = std::array<std::uint8_t, kLegacyNonceSize>;

  Error setLegacyKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> encNonce,
                     std::span<const std::uint8_t> decNonce);
  Error setSecureKey(std::span<const std::uint8_t> key);
  Error encryptLegacy(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);
  Error decryptLegacy(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);
  Error encryptSecure(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);
  Error decryptSecure(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);
  bool openSecure(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, bool* fits);

  Mode mode_;
  // Legacy: OCB2 over AES-128; nonces are 128-bit little-endian counters.
  std::unique_ptr<ocb2::BlockCipher> legacyBlock_;
  Nonce encNonce_{};
  Nonce decNonce_{};  // newest accepted in order or after a gap
  // Entry b: byte 1 of the nonce of the last accepted datagram whose byte 0
  // was b. Starts all zero and is never cleared.
  std::array<std::uint8_t, kDecryptHistory> decHistory_{};
  // Secure: AES-256-GCM keyed once, one context per direction; only the
  // nonce is set per datagram.
  Ctx sealCtx_;
  Ctx openCtx_;
  std::uint64_t encCounter_ = 0;  // last counter sent
  std::uint64_t decMax_ = 0;      // highest counter accepted
  std::uint64_t decBitmap_ = 0;   // bit a: counter decMax_ - a was accepted
  std::uint32_t good_ = 0;
  std::uint32_t late_ = 0;
  std::uint32_t lost_ = 0;
  std::uint32_t resync_ = 0;
};

// A new state of the given mode, as the constructor makes it.
CryptState NewCryptState(Mode mode);

}  // namespace mumble::crypto
