// libFuzzer target for the voice-datagram cipher: the first byte picks the
// mode (3 stands for any other mode), then a keyed receiver decrypts a
// sequence of datagrams cut from the input: fresh genuine ones from a keyed
// sender, replays and mutations of those, raw bytes, and nonce moves. Nothing
// may crash, and an accepted genuine datagram must give its plaintext back.
//
//   cmake -S . -B /tmp/build-fuzz -G Ninja -DKIVO_FUZZ=ON \
//     -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
//   ninja -C /tmp/build-fuzz crypto_fuzz
//   /tmp/build-fuzz/fuzz/crypto_fuzz -runs=1000000 CORPUS_DIR
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "server/pkg/mumble/crypto/crypto.h"

namespace crypto = mumble::crypto;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Reads the input front to back; past its end every byte is 0.
struct Reader {
  std::span<const std::uint8_t> in;
  std::uint8_t Byte() {
    if (in.empty()) return 0;
    const std::uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> Take(std::size_t n) {
    const std::span<const std::uint8_t> out = in.first(std::min(n, in.size()));
    in = in.subspan(out.size());
    return out;
  }
};

struct Sent {
  Bytes datagram;
  Bytes plain;
};

constexpr std::size_t kKept = 16;  // genuine datagrams kept for replays

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Reader r{std::span<const std::uint8_t>(data, size)};
  const auto mode = static_cast<crypto::Mode>(r.Byte() % 4);
  const Bytes key(mode == crypto::ModeLegacy ? 16 : 32, 0x5A);
  const Bytes nonceA = {0xFA, 0x01, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const Bytes nonceB(16, 0x33);
  crypto::CryptState tx(mode);
  crypto::CryptState rx(mode);
  if (tx.SetKey(key, nonceA, nonceB) || rx.SetKey(key, nonceB, nonceA)) std::abort();

  std::vector<Sent> kept;
  std::size_t next = 0;
  // A legacy receiver rebuilds a datagram's nonce from one byte; it gets it
  // right while it follows the sender closely. Moving its nonce or refusing a
  // fresh datagram for a short buffer may put it far off, and then a wrong
  // nonce can pass the 3-byte tag by chance (2^-24) with the wrong plaintext.
  bool inStep = true;
  while (!r.in.empty()) {
    const std::uint8_t op = r.Byte();
    Bytes datagram;
    const Bytes* plain = nullptr;
    switch (op & 3) {
      case 0: {  // a fresh genuine datagram
        Sent s;
        s.plain.assign(r.Byte() % 80, op);
        s.datagram.resize(s.plain.size() + tx.Overhead());
        if (tx.Encrypt(s.datagram, s.plain)) std::abort();
        if (kept.size() < kKept) {
          kept.push_back(std::move(s));
          next = kept.size() - 1;
        } else {
          next = (next + 1) % kKept;
          kept[next] = std::move(s);
        }
        datagram = kept[next].datagram;
        plain = &kept[next].plain;
        break;
      }
      case 1: {  // a replay, maybe after reordering
        if (kept.empty()) continue;
        const Sent& s = kept[r.Byte() % kept.size()];
        datagram = s.datagram;
        plain = &s.plain;
        break;
      }
      case 2:  // raw bytes
        if (op & 0x80) {
          const auto nonce = r.Take(op & 0x40 ? 16 : r.Byte() % 20);
          (void)rx.SetDecNonce(nonce);
          inStep = false;
          continue;
        }
        {
          const auto raw = r.Take(r.Byte());
          datagram.assign(raw.begin(), raw.end());
        }
        break;
      default: {  // a genuine datagram with one byte changed, maybe cut short
        if (kept.empty()) continue;
        datagram = kept[r.Byte() % kept.size()].datagram;
        if (datagram.empty()) continue;
        datagram[r.Byte() % datagram.size()] ^= static_cast<std::uint8_t>(r.Byte() | 1);
        if (op & 0x80) datagram.resize(r.Byte() % (datagram.size() + 1));
        break;
      }
    }
    // Mostly the exact plaintext size; sometimes a buffer a few bytes short.
    const std::size_t want = datagram.size() > rx.Overhead() ? datagram.size() - rx.Overhead() : 0;
    const std::size_t shortBy = (op & 0x40) ? (op >> 3) & 7 : 0;
    Bytes out(want > shortBy ? want - shortBy : 0);
    if ((op & 3) == 0 && out.size() < want) inStep = false;
    const mumble::Error err = rx.Decrypt(out, datagram);
    const bool checked = mode != crypto::ModeLite && (mode != crypto::ModeLegacy || inStep);
    if (!err && plain != nullptr && checked && out != *plain) std::abort();
  }
  return 0;
}
