/*
 * Encrypts and authenticates voice datagrams in the mode chosen at construction. Lite copies bytes
 * unchanged. Legacy runs OCB2 over AES-128 with a 16-byte little-endian nonce, of which only byte
 * 0 travels. Every other mode seals with AES-256-GCM under a nonce built from a 64-bit counter.
 * The keyed modes need a successful SetKey before Encrypt or Decrypt, or they return the
 * key-not-set error. Their decryption rejects replays and feeds the good, late and lost counters.
 */
#include "server/pkg/mumble/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "server/pkg/mumble/crypto/internal/endian.h"
#include "server/pkg/mumble/crypto/internal/openssl.h"

namespace mumble::crypto {
namespace {

constexpr std::size_t kWindow = 64;     // secure replay window, in datagrams
constexpr std::size_t kLateLimit = 30;  // legacy: a nonce byte up to 29 behind is late

// Nonces are little-endian counters; these step bytes from..15 by one.
void increment(std::span<std::uint8_t> n, std::size_t from) {
  for (std::size_t i = from; i < n.size(); ++i) {
    if (++n[i] != 0) return;
  }
}

// Borrows the same way: a byte that was 0 becomes FF and the next byte is decremented, so {00, 05}
// becomes {FF, 04}.
void decrement(std::span<std::uint8_t> n, std::size_t from) {
  for (std::size_t i = from; i < n.size(); ++i) {
    if (n[i]-- != 0) return;
  }
}

Error keyNotSet() { return Error::New("crypto: key not set"); }
Error dstTooSmall() { return Error::New("crypto: dst too small"); }

}  // namespace

void CryptState::CtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

CryptState::CryptState(Mode mode) : mode_(mode) {}
CryptState::CryptState(CryptState&&) noexcept = default;
CryptState& CryptState::operator=(CryptState&&) noexcept = default;
CryptState::~CryptState() = default;

CryptState NewCryptState(Mode mode) { return CryptState(mode); }

// Lite takes no key and succeeds. Any mode other than Lite and Legacy is keyed as the secure mode.
Error CryptState::SetKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> encNonce,
                         std::span<const std::uint8_t> decNonce) {
  switch (mode_) {
    case ModeLite:
      return Error();
    case ModeLegacy:
      return setLegacyKey(key, encNonce, decNonce);
    default:
      return setSecureKey(key);
  }
}

Error CryptState::setLegacyKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> encNonce,
                               std::span<const std::uint8_t> decNonce) {
  if (key.size() != kLegacyKeySize || encNonce.size() != kLegacyNonceSize || decNonce.size() != kLegacyNonceSize) {
    return Error::New("crypto: legacy key/nonce size mismatch");
  }
  // The cipher and nonces are replaced only once the new key is accepted, so a failed call keeps
  // the previous key.
  std::unique_ptr<ocb2::BlockCipher> block;
  if (Error err = ocb2::NewAES128(key, &block)) return err;
  legacyBlock_ = std::move(block);
  std::copy(encNonce.begin(), encNonce.end(), encNonce_.begin());
  std::copy(decNonce.begin(), decNonce.end(), decNonce_.begin());
  return Error();
}

Error CryptState::setSecureKey(std::span<const std::uint8_t> key) {
  if (key.size() != kSecureKeySize) return Error::New("crypto: secure key must be 32 bytes");
  // Each context is bound to the key once; every datagram later sets only its nonce. Both are
  // stored only after both initialised.
  Ctx seal(EVP_CIPHER_CTX_new());
  Ctx open(EVP_CIPHER_CTX_new());
  if (!seal || !open) return internal::OpensslError("crypto: could not allocate cipher context");
  // The default GCM nonce length is 12 bytes and the tag 16: ours.
  const EVP_CIPHER* gcm = EVP_aes_256_gcm();
  if (EVP_EncryptInit_ex2(seal.get(), gcm, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(open.get(), gcm, key.data(), nullptr, nullptr) != 1) {
    return internal::OpensslError("crypto: could not set up AES-256-GCM");
  }
  sealCtx_ = std::move(seal);
  openCtx_ = std::move(open);
  return Error();
}

Error CryptState::Encrypt(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  switch (mode_) {
    case ModeLite:
      // Lite copies as many bytes as dst holds, and reports success even when src is longer.
      std::copy_n(src.begin(), std::min(dst.size(), src.size()), dst.begin());
      return Error();
    case ModeLegacy:
      return encryptLegacy(dst, src);
    default:
      return encryptSecure(dst, src);
  }
}

Error CryptState::Decrypt(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  switch (mode_) {
    case ModeLite:
      std::copy_n(src.begin(), std::min(dst.size(), src.size()), dst.begin());
      return Error();
    case ModeLegacy:
      return decryptLegacy(dst, src);
    default:
      return decryptSecure(dst, src);
  }
}

std::size_t CryptState::Overhead() const {
  switch (mode_) {
    case ModeLite:
      return 0;
    case ModeLegacy:
      return kLegacyOverhead;
    default:
      return kSecureOverhead;
  }
}

std::vector<std::uint8_t> CryptState::EncNonce() const {
  if (mode_ != ModeLegacy) return {};
  return std::vector<std::uint8_t>(encNonce_.begin(), encNonce_.end());
}

Error CryptState::SetDecNonce(std::span<const std::uint8_t> nonce) {
  if (mode_ != ModeLegacy) return Error();
  if (nonce.size() != kLegacyNonceSize) return Error::New("crypto: legacy dec nonce must be 16 bytes");
  std::copy(nonce.begin(), nonce.end(), decNonce_.begin());
  return Error();
}

Error CryptState::encryptLegacy(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  if (!legacyBlock_) return keyNotSet();
  if (dst.size() < src.size() + kLegacyOverhead) return dstTooSmall();
  // The nonce steps before use. Only its low byte goes out, in dst[0], followed by the tag, with
  // the ciphertext from kLegacyOverhead on.
  increment(encNonce_, 0);
  dst[0] = encNonce_[0];
  ocb2::Encrypt(*legacyBlock_, dst.subspan(kLegacyOverhead), src, encNonce_, dst.subspan(1, kLegacyTagSize),
                kLegacyTagSize);
  return Error();
}

Error CryptState::decryptLegacy(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  if (!legacyBlock_) return keyNotSet();
  if (src.size() < kLegacyOverhead) return ErrInvalidPacket;
  if (dst.size() < src.size() - kLegacyOverhead) return dstTooSmall();

  const Nonce saved = decNonce_;
  const std::uint8_t b = src[0];
  // d is the forward distance of byte 0, folded into -128..128. Saved FE and received 01 give 1 -
  // 254 = -253, plus 256 = 3, so two datagrams were lost.
  int d = int{b} - int{saved[0]};
  if (d < -128) d += 256;
  if (d > 128) d -= 256;

  bool late = false;
  if (d >= 1) {
    // in order (d = 1) or after d - 1 lost datagrams; the nonce stays advanced
    lost_ += static_cast<std::uint32_t>(d - 1);
    decNonce_[0] = b;
    // Byte 0 wrapped, so the carry goes into byte 1 on: {FE, 05} becomes {01, 06}.
    if (b < saved[0]) increment(decNonce_, 1);
  } else if (d < 0 && -d < static_cast<int>(kLateLimit)) {
    ++late_;
    late = true;
    decNonce_[0] = b;
    // from before the last wrap of byte 0
    if (b > saved[0]) decrement(decNonce_, 1);
  } else {
    // a repeat of the newest nonce byte, or too old
    return ErrReplayDetected;
  }

  // only datagrams out of order are checked against the history
  if (d != 1 && decHistory_[b] == decNonce_[1]) {
    // Restoring the saved nonce undoes the step above for the rejected datagram.
    decNonce_ = saved;
    return ErrReplayDetected;
  }
  if (!ocb2::Decrypt(*legacyBlock_, dst, src.subspan(kLegacyOverhead), decNonce_, src.subspan(1, kLegacyTagSize))) {
    decNonce_ = saved;
    return ErrDecryptFailed;
  }
  // The history keeps, per value of byte 0, byte 1 of the last nonce accepted with it; an
  // out-of-order datagram matching that pair is taken as a replay.
  decHistory_[b] = decNonce_[1];
  // A late datagram is opened under its older nonce; the newest nonce then comes back, so the next
  // in-order datagram still counts from it.
  if (late) decNonce_ = saved;
  ++good_;
  return Error();
}

Error CryptState::encryptSecure(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  if (!sealCtx_) return keyNotSet();
  if (dst.size() < src.size() + kSecureOverhead) return dstTooSmall();
  // The counter is committed only after the seal succeeds. The nonce is four zero bytes plus the
  // big-endian counter at the start of dst, followed by ciphertext and the tag.
  const std::uint64_t counter = encCounter_ + 1;
  std::uint8_t* nonce = dst.data();
  std::fill_n(nonce, 4, 0);
  internal::StoreBigEndian64(nonce + 4, counter);
  std::uint8_t* sealed = dst.data() + kSecureNonceSize;
  EVP_CIPHER_CTX* ctx = sealCtx_.get();
  int finalLen = 0;
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1 ||
      !internal::UpdateAll(ctx, EVP_EncryptUpdate, sealed, src) ||
      EVP_EncryptFinal_ex(ctx, sealed + src.size(), &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kSecureTagSize, sealed + src.size()) != 1) {
    return internal::OpensslError("crypto: AES-256-GCM seal failed");
  }
  encCounter_ = counter;
  return Error();
}

// Opens bytes 12 onward of a secure datagram under its first 12 bytes. The
// plaintext goes to dst when it fits (*fits); otherwise it is only
// authenticated, through a scratch block, so the caller can still tell a bad
// tag from a short buffer. On a bad tag dst holds no plaintext.
bool CryptState::openSecure(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, bool* fits) {
  const auto cipher = src.subspan(kSecureNonceSize, src.size() - kSecureOverhead);
  const auto tag = src.last(kSecureTagSize);
  *fits = dst.size() >= cipher.size();
  EVP_CIPHER_CTX* ctx = openCtx_.get();
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, src.data(), nullptr) != 1) return false;
  bool ok = true;
  if (*fits) {
    ok = internal::UpdateAll(ctx, EVP_DecryptUpdate, dst.data(), cipher);
  } else {
    // Without room in dst, the ciphertext still goes through in 256-byte pieces so the tag can be
    // checked; the scratch output is wiped.
    std::uint8_t scratch[256];
    for (std::size_t off = 0; ok && off < cipher.size(); off += sizeof scratch) {
      ok = internal::UpdateAll(ctx, EVP_DecryptUpdate, scratch,
                     cipher.subspan(off, std::min(sizeof scratch, cipher.size() - off)));
    }
    OPENSSL_cleanse(scratch, sizeof scratch);
  }
  // EVP_CIPHER_CTX_ctrl takes a non-const pointer, so the tag is copied out of src.
  std::uint8_t tagCopy[kSecureTagSize];
  std::copy(tag.begin(), tag.end(), tagCopy);
  int finalLen = 0;
  std::uint8_t finalOut[16];
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kSecureTagSize, tagCopy) == 1 &&
       EVP_DecryptFinal_ex(ctx, finalOut, &finalLen) == 1;
  if (!ok && *fits && !cipher.empty()) OPENSSL_cleanse(dst.data(), cipher.size());
  return ok;
}

Error CryptState::decryptSecure(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  if (!openCtx_) return keyNotSet();
  if (src.size() < kSecureOverhead) return ErrInvalidPacket;

  // The counter is bytes 4..11. With decMax_ 100, counter 98 has age 2 and is refused if bit 2 is
  // set; counter 100 has age 0 and hits bit 0.
  const std::uint64_t counter = internal::LoadBigEndian64(src.data() + 4);
  const bool newer = counter > decMax_;
  const std::uint64_t age = newer ? 0 : decMax_ - counter;
  // too old for the window
  if (!newer && age >= kWindow) return ErrReplayDetected;
  // accepted before
  if (!newer && ((decBitmap_ >> age) & 1) != 0) return ErrReplayDetected;

  bool fits = false;
  if (!openSecure(dst, src, &fits)) return ErrDecryptFailed;
  if (!fits) return dstTooSmall();

  // The window moves only after the datagram proved genuine.
  if (!newer) {
    decBitmap_ |= std::uint64_t{1} << age;
    ++late_;
    return Error();
  }
  // Counter 105 after 100 shifts the bitmap by 5, marks bit 0 and adds 4 to lost_. A jump of 64 or
  // more clears the bitmap rather than shifting its full width, and counts at most 63 lost.
  const std::uint64_t shift = counter - decMax_;
  decBitmap_ = shift >= kWindow ? 0 : decBitmap_ << shift;
  decBitmap_ |= 1;
  decMax_ = counter;
  if (shift >= 2) lost_ += static_cast<std::uint32_t>(std::min<std::uint64_t>(shift, kWindow) - 1);
  ++good_;
  return Error();
}

}  // namespace mumble::crypto
