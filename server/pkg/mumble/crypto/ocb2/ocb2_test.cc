/*
 * Tests the OCB2 module with AES-128 keyed with bytes 00 01 .. 0F. The tests cover doubling in
 * GF(2^128), the published vectors, a block-by-block reference seal compared with the batched
 * Encrypt, round trips with the three-byte wire tag, refusal of single-bit changes, tag lengths,
 * the bounds of larger buffers, sharing one cipher across threads, and the stops on broken
 * preconditions. The Ocb2Test fixture builds the cipher in SetUp. Its Seal and Open wrap Encrypt
 * and Decrypt so that each test works on byte vectors.
 */
#include "server/pkg/mumble/crypto/ocb2/ocb2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace mumble::crypto::ocb2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The tag bytes a legacy voice datagram carries.
constexpr std::size_t kWireTagSize = 3;

// Each pair of characters is read as one base-16 byte. A lone last character is dropped, so "abc"
// gives one byte.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The byte values wrap past 0xFF, so Counting(3, 0xFE) gives FE FF 00.
Bytes Counting(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// Fewer than 32 hex digits leave the remaining bytes of the block zero.
Block BlockFromHex(const std::string& hex) {
  Block b{};
  const Bytes bytes = FromHex(hex);
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return b;
}

class Ocb2Test : public ::testing::Test {
 protected:
  // The Error converts to true on failure, so a failed NewAES128 ends the test before aes_ is
  // used.
  void SetUp() override { ASSERT_FALSE(NewAES128(Counting(16), &aes_)); }

  // Ciphertext followed by the full tag.
  Bytes Seal(const Bytes& plain, const Bytes& nonce) const {
    // The first plain.size() bytes take the ciphertext and the last kTagSize bytes take the full
    // tag.
    Bytes out(plain.size() + kTagSize);
    Encrypt(*aes_, std::span(out).first(plain.size()), plain, nonce, std::span(out).last(kTagSize), kTagSize);
    return out;
  }

  bool Open(const Bytes& cipher, const Bytes& nonce, const Bytes& tag, Bytes* plain) const {
    // The 0xEE fill shows which bytes Decrypt wrote, since it writes dst even when the tag does
    // not match.
    plain->assign(cipher.size(), 0xEE);
    return Decrypt(*aes_, *plain, cipher, nonce, tag);
  }

  std::unique_ptr<BlockCipher> aes_;
  // Bytes 0x40 .. 0x4F, which differ from the key.
  const Bytes nonce_ = Counting(16, 0x40);
};

TEST(Ocb2Block, Times2AndTimes3) {
  struct Case {
    const char* in;
    const char* times2;
    const char* times3;
  } cases[] = {
      {"80000000000000000000000000000000", "00000000000000000000000000000087", "80000000000000000000000000000087"},
      {"00000000000000000000000000000001", "00000000000000000000000000000002", "00000000000000000000000000000003"},
      // the carry crosses from byte 8 into byte 7 (the two halves of the block)
      {"00000000000000008000000000000000", "00000000000000010000000000000000", "00000000000000018000000000000000"},
      {"ffffffffffffffffffffffffffffffff", "ffffffffffffffffffffffffffffff79", "00000000000000000000000000000086"},
  };
  // SCOPED_TRACE adds the input hex to any failure message inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(times2(BlockFromHex(c.in)), BlockFromHex(c.times2));
    EXPECT_EQ(times3(BlockFromHex(c.in)), BlockFromHex(c.times3));
  }
}

// OCB 2.0 test vectors OCB-AES-128-0B .. -40B: key and nonce 00 01 .. 0F, the
// plaintext 00 01 02 ... of the given length, full 16-byte tag. Published with
// OCB 2.0 in Krovetz and Rogaway, "The OCB Authenticated-Encryption
// Algorithm", draft-krovetz-ocb-00 (2005), section "Test Vectors". For 40
// bytes only the tag is checked here.
TEST_F(Ocb2Test, PublishedVectors) {
  // A null cipher means that only the tag of that length is checked.
  struct Case {
    std::size_t len;
    const char* cipher;
    const char* tag;
  } cases[] = {
      {0, "", "BF3108130773AD5EC70EC69E7875A7B0"},
      {8, "C636B3A868F429BB", "A45F5FDEA5C088D1D7C8BE37CABC8C5C"},
      {16, "52E48F5D19FE2D9869F0C4A4B3D2BE57", "F7EE49AE7AA5B5E6645DB6B3966136F9"},
      {24, "F75D6BC8B4DC8D66B836A2B08B32A636CC579E145D323BEB", "A1A50F822819D6E0A216784AC24AC84C"},
      {32, "F75D6BC8B4DC8D66B836A2B08B32A636CEC3C555037571709DA25E1BB0421A27", "09CA6C73F0B5C6C5FD587122D75F2AA3"},
      {40, nullptr, "9DB0CDF880F73E3E10D4EB3217766688"},
  };
  // The vectors use the same bytes 00 .. 0F for the nonce as for the key.
  const Bytes nonce = Counting(16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const Bytes plain = Counting(c.len);
    const Bytes sealed = Seal(plain, nonce);
    const Bytes cipher(sealed.begin(), sealed.begin() + c.len);
    const Bytes tag(sealed.begin() + c.len, sealed.end());
    if (c.cipher != nullptr) {
      EXPECT_EQ(cipher, FromHex(c.cipher));
    }
    EXPECT_EQ(tag, FromHex(c.tag));
    Bytes opened;
    // Opening with the published tag checks Decrypt against the vector itself, not against this
    // module's own Seal.
    EXPECT_TRUE(Open(cipher, nonce, FromHex(c.tag), &opened));
    EXPECT_EQ(opened, plain);
  }
}

// The steps one block at a time, exactly as the mode is defined; the module
// batches the cipher calls and must produce the same bytes.
Bytes StepByStepSeal(const BlockCipher& aes, const Bytes& p, const Bytes& nonce) {
  // The block is taken by value and encrypted in place as a single block.
  auto e = [&](Block b) {
    aes.EncryptBlocks(b, b);
    return b;
  };
  auto x = [](Block a, const Block& b) {
    for (std::size_t i = 0; i < kBlockSize; ++i) a[i] ^= b[i];
    return a;
  };
  // The starting offset is E(nonce).
  Block delta;
  std::copy(nonce.begin(), nonce.end(), delta.begin());
  delta = e(delta);
  Block checksum{};
  Bytes out;
  std::size_t pos = 0;
  // The loop runs only while more than 16 bytes remain, so the last full block of a 16- or 32-byte
  // input goes to the final step. For 33 bytes the loop runs twice and leaves r = 1.
  for (; p.size() - pos > kBlockSize; pos += kBlockSize) {
    delta = times2(delta);
    Block block;
    std::copy_n(p.begin() + pos, kBlockSize, block.begin());
    const Block c = x(e(x(block, delta)), delta);
    out.insert(out.end(), c.begin(), c.end());
    checksum = x(checksum, block);
  }
  const std::size_t r = p.size() - pos;
  delta = times2(delta);
  Block tmp{};
  // These two bytes hold the bit length r*8 as a big-endian number. For r = 16 the bytes are 00
  // 80. r >> 5 is the high byte, because (r*8) >> 8 equals r >> 5.
  tmp[14] = static_cast<std::uint8_t>(r >> 5);
  tmp[15] = static_cast<std::uint8_t>(r * 8);
  const Block pad = e(x(tmp, delta));
  tmp = pad;
  // The final plaintext bytes overwrite the start of the pad, so the checksum takes them padded
  // with pad bytes. XOR with the pad then leaves the ciphertext in the first r bytes.
  std::copy(p.begin() + pos, p.end(), tmp.begin());
  checksum = x(checksum, tmp);
  tmp = x(tmp, pad);
  out.insert(out.end(), tmp.begin(), tmp.begin() + r);
  const Block tag = e(x(times3(delta), checksum));
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

// The length steps by one up to 48 and between 500 and 540, and by seven elsewhere. A 529-byte
// input has 32 full blocks plus the pad, which makes 33 entries and is the first length where
// Encrypt needs a second batch.
TEST_F(Ocb2Test, BatchedCipherCallsMatchTheBlockByBlockSteps) {
  // past two batches of full blocks, with every final-block length
  for (std::size_t len = 0; len <= 1100; len += (len < 48 || (len > 500 && len < 540) ? 1 : 7)) {
    SCOPED_TRACE(len);
    const Bytes plain = Counting(len, 3);
    const Bytes want = StepByStepSeal(*aes_, plain, nonce_);
    ASSERT_EQ(Seal(plain, nonce_), want);
    Bytes opened;
    ASSERT_TRUE(
        Open(Bytes(want.begin(), want.end() - kTagSize), nonce_, Bytes(want.end() - kTagSize, want.end()), &opened));
    ASSERT_EQ(opened, plain);
  }
}

TEST_F(Ocb2Test, RoundTripEveryLengthWithWireTag) {
  for (std::size_t len = 0; len <= 48; ++len) {
    SCOPED_TRACE(len);
    const Bytes plain = Counting(len, 0x90);
    Bytes cipher(len);
    Bytes tag(kWireTagSize);
    // tagLen 3 fills the three-byte tag buffer exactly.
    Encrypt(*aes_, cipher, plain, nonce_, tag, kWireTagSize);
    // An empty input has no bytes to compare.
    if (len > 0) {
      EXPECT_NE(cipher, plain);
    }
    Bytes opened;
    EXPECT_TRUE(Open(cipher, nonce_, tag, &opened));
    EXPECT_EQ(opened, plain);
  }
}

// Changing any single bit of the ciphertext, the nonce or the three-byte tag must make Open return
// false.
TEST_F(Ocb2Test, EveryBitFlipIsRefused) {
  // The lengths sit on either side of the block boundaries. Length 0 has no ciphertext bits, so
  // only nonce and tag changes are tried for it.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 32u, 33u, 48u}) {
    SCOPED_TRACE(len);
    const Bytes plain = Counting(len, 7);
    Bytes cipher(len);
    Bytes tag(kWireTagSize);
    Encrypt(*aes_, cipher, plain, nonce_, tag, kWireTagSize);
    Bytes opened;
    for (std::size_t bit = 0; bit < len * 8; ++bit) {
      Bytes bad = cipher;
      bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(Open(bad, nonce_, tag, &opened)) << "ciphertext bit " << bit;
    }
    for (std::size_t bit = 0; bit < kNonceSize * 8; ++bit) {
      Bytes bad = nonce_;
      bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(Open(cipher, bad, tag, &opened)) << "nonce bit " << bit;
    }
    for (std::size_t bit = 0; bit < kWireTagSize * 8; ++bit) {
      Bytes bad = tag;
      bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(Open(cipher, nonce_, bad, &opened)) << "tag bit " << bit;
    }
  }
}

TEST_F(Ocb2Test, TagLengths) {
  const Bytes plain = Counting(20);
  const Bytes sealed = Seal(plain, nonce_);
  const Bytes cipher(sealed.begin(), sealed.begin() + 20);
  const Bytes full(sealed.begin() + 20, sealed.end());
  Bytes opened;
  EXPECT_TRUE(Open(cipher, nonce_, full, &opened)) << "16-byte tag";
  // Any prefix of the full tag from 1 to 16 bytes is accepted.
  EXPECT_TRUE(Open(cipher, nonce_, Bytes(full.begin(), full.begin() + 1), &opened)) << "1-byte tag";
  EXPECT_FALSE(Open(cipher, nonce_, {}, &opened)) << "empty tag";
  Bytes seventeen = full;
  seventeen.push_back(0);
  EXPECT_FALSE(Open(cipher, nonce_, seventeen, &opened)) << "17-byte tag";

  // Encrypt writes tagLen bytes, fewer when the buffer is shorter.
  Bytes c(20);
  // The 0xEE fill shows that bytes past tagLen stay untouched.
  Bytes tag(8, 0xEE);
  Encrypt(*aes_, c, plain, nonce_, tag, 3);
  EXPECT_EQ(Bytes(tag.begin(), tag.begin() + 3), Bytes(full.begin(), full.begin() + 3));
  EXPECT_EQ(Bytes(tag.begin() + 3, tag.end()), Bytes(5, 0xEE));
  Bytes shortTag(2);
  // tagLen 16 into a 2-byte buffer writes min(16, 2) = 2 bytes.
  Encrypt(*aes_, c, plain, nonce_, shortTag, kTagSize);
  EXPECT_EQ(shortTag, Bytes(full.begin(), full.begin() + 2));
}

TEST_F(Ocb2Test, WritesOnlyItsLengthIntoALargerBuffer) {
  const Bytes plain = Counting(21);
  Bytes cipher(40, 0xEE);
  Bytes tag(kWireTagSize);
  Encrypt(*aes_, cipher, plain, nonce_, tag, kWireTagSize);
  EXPECT_EQ(Bytes(cipher.begin() + 21, cipher.end()), Bytes(19, 0xEE));
  Bytes opened(40, 0xEE);
  // first(21) gives Decrypt exactly the ciphertext length, while its 40-byte dst shows that only
  // 21 bytes are written.
  EXPECT_TRUE(Decrypt(*aes_, opened, std::span(cipher).first(21), nonce_, tag));
  EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 21), plain);
  EXPECT_EQ(Bytes(opened.begin() + 21, opened.end()), Bytes(19, 0xEE));
}

TEST_F(Ocb2Test, ConcurrentCallsShareOneCipher) {
  const Bytes plain = Counting(100);
  const Bytes want = Seal(plain, nonce_);
  std::vector<std::thread> threads;
  // Each thread counts in its own slot, so the counters need no lock.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (Seal(plain, nonce_) != want) ++mismatches[t];
      }
    });
  }
  // The threads are joined before their counts are read.
  for (auto& th : threads) th.join();
  EXPECT_THAT(mismatches, ::testing::Each(0));
}

TEST(Ocb2Aes, KeyMustBe16Bytes) {
  std::unique_ptr<BlockCipher> aes;
  // A 15-byte key is refused, and out is never assigned, so aes stays null.
  const Error err = NewAES128(Bytes(15), &aes);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "ocb2: AES-128 key must be 16 bytes");
  EXPECT_EQ(aes, nullptr);
}

// A cipher with the wrong block size; never asked to encrypt.
class EightByteCipher final : public BlockCipher {
 public:
  // An 8-byte block size makes checkSizes stop the program before any cipher call.
  std::size_t BlockSize() const override { return 8; }
  void EncryptBlocks(std::span<std::uint8_t>, std::span<const std::uint8_t>) const override {}
  void DecryptBlocks(std::span<std::uint8_t>, std::span<const std::uint8_t>) const override {}
};

using Ocb2DeathTest = Ocb2Test;

TEST_F(Ocb2DeathTest, PreconditionsStopTheProgram) {
  // With the threadsafe style, each death statement runs in a freshly started copy of the test
  // program instead of a fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const EightByteCipher eight;
  const Bytes plain = Counting(5);
  Bytes out(5);
  Bytes tag(kWireTagSize);
  // A 12-byte nonce fails the nonce-size check.
  const Bytes twelve(12);
  EXPECT_DEATH(Encrypt(eight, out, plain, nonce_, tag, kWireTagSize), "ocb2: invalid block or nonce size");
  EXPECT_DEATH(Decrypt(eight, out, plain, nonce_, tag), "ocb2: invalid block or nonce size");
  EXPECT_DEATH(Encrypt(*aes_, out, plain, twelve, tag, kWireTagSize), "ocb2: invalid block or nonce size");
  EXPECT_DEATH(Decrypt(*aes_, out, plain, twelve, tag), "ocb2: invalid block or nonce size");
  // kTagSize + 1 is 17 bytes, one more than the full tag.
  EXPECT_DEATH(Encrypt(*aes_, out, plain, nonce_, tag, kTagSize + 1), "ocb2: invalid tag length");
  // A 4-byte dst is shorter than the 5-byte plaintext.
  Bytes small(4);
  EXPECT_DEATH(Encrypt(*aes_, small, plain, nonce_, tag, kWireTagSize), "ocb2: dst shorter than src");
  EXPECT_DEATH(Decrypt(*aes_, small, plain, nonce_, tag), "ocb2: dst shorter than src");
}

}  // namespace
}  // namespace mumble::crypto::ocb2
