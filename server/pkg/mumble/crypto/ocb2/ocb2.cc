#include "server/pkg/mumble/crypto/ocb2/ocb2.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "server/pkg/mumble/crypto/internal/endian.h"
#include "server/pkg/mumble/crypto/internal/openssl.h"

namespace mumble::crypto::ocb2 {
namespace {

// Full blocks passed to the cipher per call; the work buffers stay on the stack.
constexpr std::size_t kChunkBlocks = 32;

[[noreturn]] void fatal(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

// out = a XOR b, 16 bytes; out may be a or b.
void xor16(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t x[2], y[2];
  std::memcpy(x, a, 16);
  std::memcpy(y, b, 16);
  x[0] ^= y[0];
  x[1] ^= y[1];
  std::memcpy(out, x, 16);
}

void checkSizes(const BlockCipher& cipher, std::span<const std::uint8_t> nonce, std::size_t dstSize,
                std::size_t srcSize) {
  if (cipher.BlockSize() != kBlockSize || nonce.size() != kNonceSize) fatal("ocb2: invalid block or nonce size");
  if (dstSize < srcSize) fatal("ocb2: dst shorter than src");
}

// The block E encrypts to make the pad: the final block's bit length r*8,
// big-endian in the last two bytes, XOR delta.
Block lengthBlock(std::size_t r, const Block& delta) {
  Block len{};
  len[14] = static_cast<std::uint8_t>(r >> 5);
  len[15] = static_cast<std::uint8_t>((r * 8) & 0xFF);
  xor16(len.data(), len.data(), delta.data());
  return len;
}

// Full blocks handled before the final one: all but the last, so a plaintext
// of exactly 16 or 32 bytes leaves its last full block to the final step.
std::size_t fullBlocks(std::size_t n) { return n == 0 ? 0 : (n - 1) / kBlockSize; }

// The full tag, E(3 * delta XOR checksum), from the final block's offset.
Block fullTag(const BlockCipher& cipher, const Block& delta, const Block& checksum) {
  Block tag = times3(delta);
  xor16(tag.data(), tag.data(), checksum.data());
  cipher.EncryptBlocks(tag, tag);
  return tag;
}

// AES-128 through OpenSSL's EVP interface in ECB mode without padding, one
// context per direction. EVP contexts change on every call, so a mutex keeps
// concurrent use of one cipher safe.
class AES128 final : public BlockCipher {
 public:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

  AES128(Ctx enc, Ctx dec) : enc_(std::move(enc)), dec_(std::move(dec)) {}

  std::size_t BlockSize() const override { return ocb2::kBlockSize; }

  void EncryptBlocks(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) const override {
    run(enc_.get(), EVP_EncryptUpdate, dst, src);
  }

  void DecryptBlocks(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) const override {
    run(dec_.get(), EVP_DecryptUpdate, dst, src);
  }

 private:
  void run(EVP_CIPHER_CTX* ctx, internal::EvpUpdate update, std::span<std::uint8_t> dst,
           std::span<const std::uint8_t> src) const {
    if (src.size() % ocb2::kBlockSize != 0 || dst.size() < src.size()) fatal("ocb2: partial block");
    std::lock_guard<std::mutex> lock(mu_);
    // an ECB update on whole blocks has no reason to fail but a broken library
    if (!internal::UpdateAll(ctx, update, dst.data(), src)) fatal("ocb2: AES operation failed");
  }

  mutable std::mutex mu_;
  Ctx enc_;
  Ctx dec_;
};

}  // namespace

Error NewAES128(std::span<const std::uint8_t> key, std::unique_ptr<BlockCipher>* out) {
  if (key.size() != 16) return Error::New("ocb2: AES-128 key must be 16 bytes");
  AES128::Ctx enc(EVP_CIPHER_CTX_new());
  AES128::Ctx dec(EVP_CIPHER_CTX_new());
  if (!enc || !dec) return internal::OpensslError("ocb2: could not allocate cipher context");
  // aes-128-ecb is built into OpenSSL's default provider; the static
  // EVP_CIPHER needs no fetch or free.
  const EVP_CIPHER* ecb = EVP_aes_128_ecb();
  if (EVP_EncryptInit_ex2(enc.get(), ecb, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(dec.get(), ecb, key.data(), nullptr, nullptr) != 1) {
    return internal::OpensslError("ocb2: could not set up AES-128");
  }
  EVP_CIPHER_CTX_set_padding(enc.get(), 0);
  EVP_CIPHER_CTX_set_padding(dec.get(), 0);
  *out = std::make_unique<AES128>(std::move(enc), std::move(dec));
  return Error();
}

Block times2(const Block& b) {
  std::uint64_t hi = internal::LoadBigEndian64(b.data());
  std::uint64_t lo = internal::LoadBigEndian64(b.data() + 8);
  const std::uint64_t carry = hi >> 63;
  hi = (hi << 1) | (lo >> 63);
  lo = (lo << 1) ^ (carry * 0x87);
  Block out;
  internal::StoreBigEndian64(out.data(), hi);
  internal::StoreBigEndian64(out.data() + 8, lo);
  return out;
}

Block times3(const Block& b) {
  Block out = times2(b);
  xor16(out.data(), out.data(), b.data());
  return out;
}

// The full blocks go through the cipher in batches: their offsets depend only
// on the nonce, so they are computed first, and E(P XOR delta) XOR delta gives
// the same bytes as the block-by-block steps. The pad block joins the last
// batch, since its offset is known as well.
void Encrypt(const BlockCipher& cipher, std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
             std::span<const std::uint8_t> nonce, std::span<std::uint8_t> tag, std::size_t tagLen) {
  checkSizes(cipher, nonce, dst.size(), src.size());
  if (tagLen > kTagSize) fatal("ocb2: invalid tag length");

  Block delta;
  cipher.EncryptBlocks(delta, nonce);
  Block checksum{};
  const std::size_t full = fullBlocks(src.size());
  const std::size_t r = src.size() - full * kBlockSize;

  alignas(16) std::uint8_t offsets[kChunkBlocks * kBlockSize];
  alignas(16) std::uint8_t work[kChunkBlocks * kBlockSize];
  Block pad{};
  // Entries 0 .. full-1 are the full blocks, entry full is the pad.
  for (std::size_t first = 0; first <= full; first += kChunkBlocks) {
    const std::size_t count = std::min(kChunkBlocks, full + 1 - first);
    for (std::size_t j = 0; j < count; ++j) {
      delta = times2(delta);
      std::uint8_t* w = work + j * kBlockSize;
      if (first + j == full) {
        const Block len = lengthBlock(r, delta);
        std::memcpy(w, len.data(), kBlockSize);
        continue;
      }
      const std::uint8_t* p = src.data() + (first + j) * kBlockSize;
      std::memcpy(offsets + j * kBlockSize, delta.data(), kBlockSize);
      xor16(w, p, delta.data());
      xor16(checksum.data(), checksum.data(), p);
    }
    cipher.EncryptBlocks(std::span(work, count * kBlockSize), std::span(work, count * kBlockSize));
    for (std::size_t j = 0; j < count; ++j) {
      std::uint8_t* w = work + j * kBlockSize;
      if (first + j == full) {
        std::memcpy(pad.data(), w, kBlockSize);
        continue;
      }
      xor16(dst.data() + (first + j) * kBlockSize, w, offsets + j * kBlockSize);
    }
  }

  Block tmp = pad;
  std::copy_n(src.data() + full * kBlockSize, r, tmp.data());
  xor16(checksum.data(), checksum.data(), tmp.data());
  xor16(tmp.data(), tmp.data(), pad.data());
  std::copy_n(tmp.data(), r, dst.data() + full * kBlockSize);

  const Block calcTag = fullTag(cipher, delta, checksum);
  std::copy_n(calcTag.data(), std::min(tagLen, tag.size()), tag.data());
}

bool Decrypt(const BlockCipher& cipher, std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
             std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> tag) {
  checkSizes(cipher, nonce, dst.size(), src.size());

  Block delta;
  cipher.EncryptBlocks(delta, nonce);
  Block checksum{};
  const std::size_t full = fullBlocks(src.size());
  const std::size_t r = src.size() - full * kBlockSize;

  alignas(16) std::uint8_t offsets[kChunkBlocks * kBlockSize];
  alignas(16) std::uint8_t work[kChunkBlocks * kBlockSize];
  for (std::size_t first = 0; first < full; first += kChunkBlocks) {
    const std::size_t count = std::min(kChunkBlocks, full - first);
    for (std::size_t j = 0; j < count; ++j) {
      delta = times2(delta);
      std::memcpy(offsets + j * kBlockSize, delta.data(), kBlockSize);
      xor16(work + j * kBlockSize, src.data() + (first + j) * kBlockSize, delta.data());
    }
    cipher.DecryptBlocks(std::span(work, count * kBlockSize), std::span(work, count * kBlockSize));
    for (std::size_t j = 0; j < count; ++j) {
      std::uint8_t* p = dst.data() + (first + j) * kBlockSize;
      xor16(p, work + j * kBlockSize, offsets + j * kBlockSize);
      xor16(checksum.data(), checksum.data(), p);
    }
  }

  delta = times2(delta);
  Block pad = lengthBlock(r, delta);
  cipher.EncryptBlocks(pad, pad);
  Block tmp = pad;
  for (std::size_t i = 0; i < r; ++i) tmp[i] = src[full * kBlockSize + i] ^ pad[i];
  xor16(checksum.data(), checksum.data(), tmp.data());
  std::copy_n(tmp.data(), r, dst.data() + full * kBlockSize);

  const Block calcTag = fullTag(cipher, delta, checksum);

  // no tag, or more than the full tag, never matches
  if (tag.empty() || tag.size() > kTagSize) return false;
  // CRYPTO_memcmp looks at every byte, wherever the first difference lies.
  return CRYPTO_memcmp(tag.data(), calcTag.data(), tag.size()) == 0;
}

}  // namespace mumble::crypto::ocb2
