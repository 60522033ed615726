#include "server/pkg/mumble/crypto/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/pkg/mumble/crypto/ocb2/ocb2.h"

namespace mumble::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

Bytes Counting(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// n + delta, both as 128-bit little-endian numbers (byte 0 least significant).
Bytes Add(Bytes n, std::int64_t delta) {
  const auto low = static_cast<std::uint64_t>(delta);
  const std::uint64_t high = delta < 0 ? ~std::uint64_t{0} : 0;
  unsigned carry = 0;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const unsigned addend = static_cast<std::uint8_t>((i < 8 ? low : high) >> (8 * (i % 8)));
    const unsigned sum = n[i] + addend + carry;
    n[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return n;
}

Bytes Encrypted(CryptState* s, const Bytes& plain) {
  Bytes out(plain.size() + s->Overhead());
  EXPECT_FALSE(s->Encrypt(out, plain));
  return out;
}

const Bytes kLegacyKey = Counting(16, 0xA0);
const Bytes kSecureKey = Counting(32, 0x30);
const Bytes kVoice = Counting(60, 0x11);

// A legacy datagram as a sender whose nonce is exactly `nonce` writes it.
Bytes LegacyDatagram(const Bytes& nonce, const Bytes& plain, const Bytes& key = kLegacyKey) {
  std::unique_ptr<ocb2::BlockCipher> aes;
  EXPECT_FALSE(ocb2::NewAES128(key, &aes));
  Bytes out(plain.size() + kLegacyOverhead);
  out[0] = nonce[0];
  ocb2::Encrypt(*aes, std::span(out).subspan(4), plain, nonce, std::span(out).subspan(1, 3), 3);
  return out;
}

// A keyed legacy receiver whose decrypt nonce starts at `start`.
struct LegacyReceiver {
  explicit LegacyReceiver(Bytes start) : decNonce(std::move(start)) {
    EXPECT_FALSE(rx.SetKey(kLegacyKey, Bytes(16, 0), decNonce));
  }

  // Delivers the datagram of nonce decNonce + k (as it started) and checks
  // that an accepted one gives the plaintext back.
  Error Deliver(std::int64_t k, bool tamper = false) { return DeliverNonce(Add(decNonce, k), tamper); }

  Error DeliverNonce(const Bytes& nonce, bool tamper = false) {
    Bytes datagram = LegacyDatagram(nonce, kVoice);
    if (tamper) datagram.back() ^= 0x01;
    Bytes out(datagram.size() - kLegacyOverhead, 0xEE);
    const Error err = rx.Decrypt(out, datagram);
    if (!err) {
      EXPECT_EQ(out, kVoice);
    }
    return err;
  }

  CryptState rx{ModeLegacy};
  Bytes decNonce;
};

// Decrypt nonce with byte 0 = 0x10; byte 1 is not zero, so the empty history
// does not look like a replay.
const Bytes kNonce10 = FromHex("1005a1a2a3a4a5a6a7a8a9aaabacadae");

TEST(CryptLite, CopiesAndNeedsNoKey) {
  CryptState s = NewCryptState(ModeLite);
  EXPECT_EQ(s.Overhead(), 0u);
  EXPECT_FALSE(s.SetKey({}, {}, {}));
  EXPECT_FALSE(s.SetKey(Bytes(5), Bytes(1), Bytes(99)));
  const Bytes plain = Counting(10, 1);
  Bytes out(10);
  EXPECT_FALSE(s.Encrypt(out, plain));
  EXPECT_EQ(out, plain);
  Bytes back(10);
  EXPECT_FALSE(s.Decrypt(back, out));
  EXPECT_EQ(back, plain);
  Bytes shorter(4, 0);
  EXPECT_FALSE(s.Decrypt(shorter, plain));  // as many bytes as both buffers allow
  EXPECT_EQ(shorter, Counting(4, 1));
  EXPECT_TRUE(s.EncNonce().empty());
  EXPECT_FALSE(s.SetDecNonce(Bytes(3)));
}

TEST(CryptState, OverheadPerMode) {
  EXPECT_EQ(CryptState(ModeLite).Overhead(), 0u);
  EXPECT_EQ(CryptState(ModeLegacy).Overhead(), kLegacyOverhead);
  EXPECT_EQ(CryptState(ModeSecure).Overhead(), kSecureOverhead);
  EXPECT_EQ(CryptState(static_cast<Mode>(7)).Overhead(), kSecureOverhead) << "any other mode is secure";
}

TEST(CryptState, SetKeyRefusesWrongSizes) {
  struct Case {
    const char* name;
    Mode mode;
    Bytes key, enc, dec;
    std::string want;
  } cases[] = {
      {"legacy 15-byte key", ModeLegacy, Bytes(15), Bytes(16), Bytes(16), "crypto: legacy key/nonce size mismatch"},
      {"legacy 8-byte nonce", ModeLegacy, Bytes(16), Bytes(8), Bytes(16), "crypto: legacy key/nonce size mismatch"},
      {"legacy 8-byte dec nonce", ModeLegacy, Bytes(16), Bytes(16), Bytes(8), "crypto: legacy key/nonce size mismatch"},
      {"legacy 32-byte key", ModeLegacy, Bytes(32), Bytes(16), Bytes(16), "crypto: legacy key/nonce size mismatch"},
      {"secure 16-byte key", ModeSecure, Bytes(16), Bytes(16), Bytes(16), "crypto: secure key must be 32 bytes"},
      {"other mode 16-byte key", static_cast<Mode>(3), Bytes(16), {}, {}, "crypto: secure key must be 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CryptState s(c.mode);
    const Error err = s.SetKey(c.key, c.enc, c.dec);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
    // still unkeyed
    Bytes out(kVoice.size() + s.Overhead());
    EXPECT_EQ(s.Encrypt(out, kVoice).text(), "crypto: key not set");
  }
  CryptState secure(ModeSecure);
  EXPECT_FALSE(secure.SetKey(kSecureKey, {}, Bytes(3))) << "secure ignores the nonces";
}

TEST(CryptState, KeyNotSetAndShortBuffers) {
  for (Mode mode : {ModeLegacy, ModeSecure}) {
    SCOPED_TRACE(mode);
    CryptState s(mode);
    Bytes big(200);
    EXPECT_EQ(s.Encrypt(big, kVoice).text(), "crypto: key not set");
    EXPECT_EQ(s.Decrypt(big, Bytes(100)).text(), "crypto: key not set");
    EXPECT_EQ(s.Decrypt(big, Bytes(2)).text(), "crypto: key not set") << "checked before the length";

    ASSERT_FALSE(s.SetKey(mode == ModeLegacy ? kLegacyKey : kSecureKey, Bytes(16, 0x01), Bytes(16, 0x02)));
    Bytes oneShort(kVoice.size() + s.Overhead() - 1);
    EXPECT_EQ(s.Encrypt(oneShort, kVoice).text(), "crypto: dst too small");
    EXPECT_EQ(s.Decrypt(big, Bytes(s.Overhead() - 1)), ErrInvalidPacket);
  }
}

TEST(CryptState, FailedEncryptDoesNotAdvance) {
  CryptState legacy(ModeLegacy);
  ASSERT_FALSE(legacy.SetKey(kLegacyKey, Bytes(16, 0), Bytes(16, 0)));
  Bytes tooSmall(3);
  EXPECT_TRUE(legacy.Encrypt(tooSmall, kVoice));
  EXPECT_EQ(legacy.EncNonce(), Bytes(16, 0));
  EXPECT_EQ(Encrypted(&legacy, kVoice)[0], 0x01);

  CryptState secure(ModeSecure);
  ASSERT_FALSE(secure.SetKey(kSecureKey, {}, {}));
  EXPECT_TRUE(secure.Encrypt(tooSmall, kVoice));
  EXPECT_EQ(Encrypted(&secure, kVoice)[11], 0x01);
}

TEST(CryptLegacy, DatagramLayout) {
  CryptState s(ModeLegacy);
  const Bytes enc = FromHex("ffff0000000000000000000000000000");
  ASSERT_FALSE(s.SetKey(kLegacyKey, enc, Bytes(16, 0)));
  EXPECT_EQ(s.EncNonce(), enc);

  // The ping is 4 bytes; its datagram 8. The nonce is advanced first, with
  // the carry running through all bytes.
  const Bytes ping = {0x20, 0x00, 0x01, 0x00};
  const Bytes datagram = Encrypted(&s, ping);
  const Bytes advanced = FromHex("00000100000000000000000000000000");
  EXPECT_EQ(datagram.size(), 8u);
  EXPECT_EQ(datagram[0], 0x00);
  EXPECT_EQ(s.EncNonce(), advanced);
  EXPECT_EQ(datagram, LegacyDatagram(advanced, ping));

  Bytes copy = s.EncNonce();
  copy[5] = 0x77;
  EXPECT_EQ(s.EncNonce(), advanced) << "EncNonce hands out a copy";
}

TEST(CryptLegacy, ClassifiesByNonceByte) {
  struct Case {
    const char* name;
    std::int64_t k;  // the datagram's nonce is the receiver's + k
    bool tamper;
    Error want;
    std::uint32_t good, late, lost;
    std::int64_t next;  // the receiver's nonce is now its start + next - 1
  } cases[] = {
      {"in order 0x11", 1, false, Error(), 1, 0, 0, 2},
      {"0x15 after 4 lost", 5, false, Error(), 1, 0, 4, 6},
      {"gap of 128", 128, false, Error(), 1, 0, 127, 129},
      {"0xF3 late, from before the wrap", -29, false, Error(), 1, 1, 0, 1},
      {"0x0F late", -1, false, Error(), 1, 1, 0, 1},
      {"0xF2 too old", -30, false, ErrReplayDetected, 0, 0, 0, 1},
      {"0xF1 too old", -31, false, ErrReplayDetected, 0, 0, 0, 1},
      {"gap of 129 looks too old", 129, false, ErrReplayDetected, 0, 0, 0, 1},
      {"0x10 repeats the newest", 0, false, ErrReplayDetected, 0, 0, 0, 1},
      {"in order, bad tag", 1, true, ErrDecryptFailed, 0, 0, 0, 1},
      {"lost are counted before the tag check", 5, true, ErrDecryptFailed, 0, 0, 4, 1},
      {"late are counted before the tag check", -3, true, ErrDecryptFailed, 0, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyReceiver r(kNonce10);
    EXPECT_EQ(r.Deliver(c.k, c.tamper), c.want);
    EXPECT_EQ(r.rx.Good(), c.good);
    EXPECT_EQ(r.rx.Late(), c.late);
    EXPECT_EQ(r.rx.Lost(), c.lost);
    // where the nonce stands: the next datagram is in order, nothing lost
    EXPECT_FALSE(r.Deliver(c.next));
    EXPECT_EQ(r.rx.Lost(), c.lost);
    EXPECT_EQ(r.rx.Resync(), 0u);
  }
}

TEST(CryptLegacy, LateFromBeforeTheWrapUsesTheLowerNonce) {
  // 0xF3 with bytes 1 to 15 left as they are is not the sender's nonce.
  LegacyReceiver r(kNonce10);
  Bytes wrong = kNonce10;
  wrong[0] = 0xF3;
  EXPECT_EQ(r.DeliverNonce(wrong), ErrDecryptFailed);
  EXPECT_FALSE(r.Deliver(-29));
}

TEST(CryptLegacy, WrapOfByteZero) {
  LegacyReceiver r(FromHex("ff07000000000000000000000000000a"));
  EXPECT_FALSE(r.DeliverNonce(FromHex("0008000000000000000000000000000a"))) << "in order across the wrap";
  EXPECT_FALSE(r.DeliverNonce(FromHex("fe07000000000000000000000000000a"))) << "late, from before the wrap";
  EXPECT_FALSE(r.DeliverNonce(FromHex("0108000000000000000000000000000a"))) << "nonce back at 00 08";
  EXPECT_EQ(r.rx.Good(), 3u);
  EXPECT_EQ(r.rx.Late(), 1u);
  EXPECT_EQ(r.rx.Lost(), 0u);
}

TEST(CryptLegacy, DuplicatesAreRefused) {
  struct Case {
    const char* name;
    std::int64_t k;
  } cases[] = {{"in order", 1}, {"after a gap", 6}, {"late", -4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyReceiver r(kNonce10);
    EXPECT_FALSE(r.Deliver(c.k));
    EXPECT_EQ(r.Deliver(c.k), ErrReplayDetected);
    EXPECT_EQ(r.rx.Good(), 1u);
  }
}

TEST(CryptLegacy, EmptyHistoryMatchesNonceByteOneZero) {
  // The history starts all zero, so while a receiver's nonce byte 1 is 0 a
  // datagram after a gap is taken for a replay (as the protocol's own
  // history check does); in-order datagrams are not checked.
  LegacyReceiver r(FromHex("10000000000000000000000000000001"));
  EXPECT_EQ(r.Deliver(5), ErrReplayDetected);
  EXPECT_EQ(r.rx.Lost(), 4u);
  EXPECT_FALSE(r.Deliver(1));
}

TEST(CryptLegacy, ShortDatagrams) {
  LegacyReceiver r(kNonce10);
  Bytes out(10);
  EXPECT_EQ(r.rx.Decrypt(out, Bytes(3)), ErrInvalidPacket);
  const Bytes empty = LegacyDatagram(Add(kNonce10, 1), {});
  ASSERT_EQ(empty.size(), 4u);
  EXPECT_FALSE(r.rx.Decrypt(std::span<std::uint8_t>(), empty));
  EXPECT_EQ(r.rx.Good(), 1u);

  Bytes datagram = LegacyDatagram(Add(kNonce10, 2), kVoice);
  Bytes oneShort(kVoice.size() - 1);
  EXPECT_EQ(r.rx.Decrypt(oneShort, datagram).text(), "crypto: dst too small");
  EXPECT_FALSE(r.Deliver(2)) << "a short buffer changes nothing";
}

TEST(CryptLegacy, SetDecNonce) {
  LegacyReceiver r(kNonce10);
  const Error err = r.rx.SetDecNonce(Bytes(15));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "crypto: legacy dec nonce must be 16 bytes");
  EXPECT_FALSE(r.Deliver(1)) << "a refused nonce changes nothing";

  const Bytes moved = FromHex("4042000000000000000000000000007f");
  EXPECT_FALSE(r.rx.SetDecNonce(moved));
  EXPECT_FALSE(r.DeliverNonce(Add(moved, 1)));
  EXPECT_EQ(r.rx.Lost(), 0u);
  EXPECT_EQ(r.rx.Good(), 2u) << "statistics stay";
}

// Client and server states as they are keyed from one CryptSetup: the
// client's encrypt nonce is the server's decrypt nonce and the other way.
struct LegacyPair {
  LegacyPair() {
    EXPECT_FALSE(client.SetKey(kLegacyKey, clientNonce, serverNonce));
    EXPECT_FALSE(server.SetKey(kLegacyKey, serverNonce, clientNonce));
  }
  const Bytes clientNonce = FromHex("f0330000000000000000000000000000");
  const Bytes serverNonce = FromHex("0a0b0c0d0e0f10111213141516171819");
  CryptState client{ModeLegacy};
  CryptState server{ModeLegacy};
};

struct Delivery {
  int n;  // datagram number, 1 = first sent
  Error want;
  bool tamper = false;
};

void Deliver(CryptState* rx, const std::vector<Bytes>& sent, const std::vector<Delivery>& deliveries) {
  for (const Delivery& d : deliveries) {
    SCOPED_TRACE(d.n);
    Bytes datagram = sent[d.n - 1];
    if (d.tamper) datagram[datagram.size() / 2] ^= 0x40;
    Bytes out(datagram.size() - rx->Overhead());
    EXPECT_EQ(rx->Decrypt(out, datagram), d.want);
    if (!d.want) {
      EXPECT_EQ(out, Counting(40, static_cast<std::uint8_t>(d.n)));
    }
  }
}

std::vector<Bytes> SendNumbered(CryptState* tx, int count) {
  std::vector<Bytes> sent;
  for (int n = 1; n <= count; ++n) sent.push_back(Encrypted(tx, Counting(40, static_cast<std::uint8_t>(n))));
  return sent;
}

TEST(CryptLegacy, ClientToServerWithLossReorderingAndReplays) {
  LegacyPair p;
  // The client's nonce byte 0 starts at 0xF0, so datagram 16 wraps it.
  const std::vector<Bytes> sent = SendNumbered(&p.client, 300);
  const Error ok;
  // clang-format off
  Deliver(&p.server, sent,
          {
              {1, ok}, {2, ok}, {3, ok},
              {5, ok},                 // 4 lost for now
              {4, ok},                 // late
              {4, ErrReplayDetected},  // late again: the history knows it
              {6, ok},
              {6, ErrReplayDetected},  // the newest again
              {9, ok},                 // 7 and 8 lost for now
              {7, ok}, {8, ok},        // late
              {10, ok}, {11, ok}, {12, ok}, {13, ok}, {14, ok},
              {16, ok},                // across the wrap of byte 0, 15 lost for now
              {17, ok}, {18, ok}, {19, ok}, {20, ok},
              {15, ok},                // late, from before the wrap
              {15, ErrReplayDetected},
              {1, ErrReplayDetected},  // 19 behind: late, but in the history
          });
  // clang-format on
  std::vector<Delivery> inOrder;
  for (int n = 21; n <= 40; ++n) inOrder.push_back({n, ok});
  Deliver(&p.server, sent, inOrder);
  // clang-format off
  Deliver(&p.server, sent,
          {
              {5, ErrReplayDetected},       // 35 behind: too old, not even late
              {41, ErrDecryptFailed, true},  // forged
              {41, ok},
              {169, ok},                    // 127 lost
              {298, ErrReplayDetected},     // 129 ahead reads as too old
              {170, ok},
          });
  // clang-format on
  EXPECT_EQ(p.server.Good(), 43u);
  EXPECT_EQ(p.server.Late(), 7u);
  EXPECT_EQ(p.server.Lost(), 131u);

  // and the other way, with the crossed nonces
  Bytes out(kVoice.size());
  EXPECT_FALSE(p.client.Decrypt(out, Encrypted(&p.server, kVoice)));
  EXPECT_EQ(out, kVoice);
}

// AES-256-GCM test cases 13 to 15 of McGrew and Viega, "The Galois/Counter
// Mode of Operation (GCM)", revised submission to NIST, 2005, appendix B
// (the 256-bit-key cases without associated data). Each is delivered as a
// datagram: the 12-byte IV, the ciphertext, the tag.
TEST(CryptSecure, NistVectorsAsDatagrams) {
  struct Case {
    const char* name;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
    const char* tag;
  } cases[] = {
      {"test case 13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"test case 14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"test case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CryptState s(ModeSecure);
    ASSERT_FALSE(s.SetKey(FromHex(c.key), {}, {}));
    Bytes datagram = FromHex(c.iv);
    const Bytes cipher = FromHex(c.cipher), tag = FromHex(c.tag);
    datagram.insert(datagram.end(), cipher.begin(), cipher.end());
    datagram.insert(datagram.end(), tag.begin(), tag.end());
    Bytes out(cipher.size(), 0xEE);
    ASSERT_FALSE(s.Decrypt(out, datagram));
    EXPECT_EQ(out, FromHex(c.plain));
  }
  // Bytes 0 to 3 (cafebabe in case 15) are not examined but are covered by
  // the tag; an IV of zeros is counter 0, at age 0 of a fresh window, which a
  // fresh state accepts once, as late.
  CryptState s(ModeSecure);
  ASSERT_FALSE(s.SetKey(Bytes(32, 0), {}, {}));
  const Bytes tc13 = FromHex("000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_FALSE(s.Decrypt(std::span<std::uint8_t>(), tc13));
  EXPECT_EQ(s.Late(), 1u);
  EXPECT_EQ(s.Good(), 0u);
  EXPECT_EQ(s.Decrypt(std::span<std::uint8_t>(), tc13), ErrReplayDetected);
}

struct SecurePair {
  SecurePair() {
    EXPECT_FALSE(client.SetKey(kSecureKey, {}, {}));
    EXPECT_FALSE(server.SetKey(kSecureKey, {}, {}));
  }
  CryptState client{ModeSecure};
  CryptState server{ModeSecure};
};

TEST(CryptSecure, DatagramLayout) {
  SecurePair p;
  const Bytes first = Encrypted(&p.client, kVoice);
  EXPECT_EQ(first.size(), kVoice.size() + 28);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 12), FromHex("000000000000000000000001"));
  const Bytes second = Encrypted(&p.client, kVoice);
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 12), FromHex("000000000000000000000002"));
  EXPECT_NE(Bytes(first.begin() + 12, first.end()), Bytes(second.begin() + 12, second.end()));
  EXPECT_TRUE(p.client.EncNonce().empty());
  EXPECT_FALSE(p.client.SetDecNonce(Bytes(15))) << "no effect outside legacy";
}

TEST(CryptSecure, ClientToServerWithLossReorderingAndReplays) {
  SecurePair p;
  const std::vector<Bytes> sent = SendNumbered(&p.client, 101);
  const Error ok;
  // clang-format off
  Deliver(&p.server, sent,
          {
              {1, ok}, {2, ok},
              {4, ok},  // 3 lost for now
              {5, ok}, {6, ok}, {7, ok}, {8, ok}, {9, ok}, {10, ok},
              {10, ErrReplayDetected},
              {5, ErrReplayDetected},
              {3, ok},  // late: Late, not Good
              {3, ErrReplayDetected},
              {11, ErrDecryptFailed, true},
              {11, ok},  // the forgery moved nothing
              {100, ok},  // the window is cleared, 63 counted lost
              {37, ok},   // age 63
              {36, ErrReplayDetected},  // age 64
              {37, ErrReplayDetected},
              {99, ok},
              {101, ok},
          });
  // clang-format on
  EXPECT_EQ(p.server.Good(), 12u);
  EXPECT_EQ(p.server.Late(), 3u);
  EXPECT_EQ(p.server.Lost(), 1u + 63u);
  EXPECT_EQ(p.server.Resync(), 0u);

  Bytes out(kVoice.size());
  EXPECT_FALSE(p.client.Decrypt(out, Encrypted(&p.server, kVoice)));
  EXPECT_EQ(out, kVoice);
}

TEST(CryptSecure, WindowShifts) {
  const Error ok;
  struct Case {
    const char* name;
    std::vector<Delivery> deliveries;
    std::uint32_t good, late, lost;
  } cases[] = {
      // 66 moves the window by 63: 3 is at age 63 (still marked), 2 at age
      // 64 (gone), 4 was never seen
      {"by 63", {{1, ok}, {3, ok}, {66, ok}, {3, ErrReplayDetected}, {2, ErrReplayDetected}, {4, ok}}, 3, 1, 63},
      // by exactly 64 the whole window is cleared: 65 was never seen
      {"by 64", {{1, ok}, {2, ok}, {66, ok}, {65, ok}, {2, ErrReplayDetected}}, 3, 1, 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecurePair p;
    const std::vector<Bytes> sent = SendNumbered(&p.client, 70);
    Deliver(&p.server, sent, c.deliveries);
    EXPECT_EQ(p.server.Good(), c.good);
    EXPECT_EQ(p.server.Late(), c.late);
    EXPECT_EQ(p.server.Lost(), c.lost);
  }
}

TEST(CryptSecure, RefusalsLeaveTheStateAlone) {
  SecurePair p;
  const Bytes datagram = Encrypted(&p.client, kVoice);
  Bytes out(kVoice.size(), 0xEE);

  EXPECT_EQ(p.server.Decrypt(out, Bytes(27)), ErrInvalidPacket);

  Bytes badTag = datagram;
  badTag.back() ^= 0x01;
  EXPECT_EQ(p.server.Decrypt(out, badTag), ErrDecryptFailed);
  EXPECT_EQ(out, Bytes(kVoice.size(), 0)) << "no unauthenticated plaintext is left behind";

  Bytes badPrefix = datagram;
  badPrefix[0] = 0x01;  // not examined, but the tag covers it
  EXPECT_EQ(p.server.Decrypt(out, badPrefix), ErrDecryptFailed);

  Bytes oneShort(kVoice.size() - 1);
  EXPECT_EQ(p.server.Decrypt(oneShort, badTag), ErrDecryptFailed) << "the tag is checked first";
  EXPECT_EQ(p.server.Decrypt(oneShort, datagram).text(), "crypto: dst too small");

  EXPECT_EQ(p.server.Good() + p.server.Late() + p.server.Lost(), 0u);
  EXPECT_FALSE(p.server.Decrypt(out, datagram)) << "counter 1 is still new";
  EXPECT_EQ(out, kVoice);
  EXPECT_EQ(p.server.Good(), 1u);
}

TEST(CryptSecure, LargeDatagramThroughAShortBuffer) {
  // longer than the scratch block used to authenticate without a home
  SecurePair p;
  const Bytes big = Counting(1000, 9);
  const Bytes datagram = Encrypted(&p.client, big);
  Bytes small(10);
  EXPECT_EQ(p.server.Decrypt(small, datagram).text(), "crypto: dst too small");
  Bytes full(1000);
  EXPECT_FALSE(p.server.Decrypt(full, datagram));
  EXPECT_EQ(full, big);
}

}  // namespace
}  // namespace mumble::crypto
