// Encrypt and Decrypt of one 100-byte voice packet per call, the work done
// for every 10 ms voice frame in each direction.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "server/pkg/mumble/crypto/crypto.h"

namespace crypto = mumble::crypto;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kPacket = 100;
const Bytes kLegacyKey(16, 0x21);
const Bytes kSecureKey(32, 0x42);
const Bytes kNonce(16, 0x07);

crypto::CryptState Keyed(crypto::Mode mode) {
  crypto::CryptState s(mode);
  if (s.SetKey(mode == crypto::ModeLegacy ? kLegacyKey : kSecureKey, kNonce, kNonce)) std::abort();
  return s;
}

void BM_Encrypt(benchmark::State& state, crypto::Mode mode) {
  crypto::CryptState tx = Keyed(mode);
  const Bytes plain(kPacket, 0x5A);
  Bytes out(kPacket + tx.Overhead());
  for (auto _ : state) {
    if (tx.Encrypt(out, plain)) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
}

// Each iteration decrypts a genuine datagram the receiver has not seen:
// legacy resets the receiver's nonce so the same one is in order again;
// secure cycles through pre-sealed datagrams with fresh receivers.
void BM_DecryptLegacy(benchmark::State& state) {
  crypto::CryptState tx = Keyed(crypto::ModeLegacy);
  crypto::CryptState rx = Keyed(crypto::ModeLegacy);
  const Bytes plain(kPacket, 0x5A);
  Bytes datagram(kPacket + tx.Overhead());
  if (tx.Encrypt(datagram, plain)) std::abort();
  Bytes out(kPacket);
  for (auto _ : state) {
    (void)rx.SetDecNonce(kNonce);
    if (rx.Decrypt(out, datagram)) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_DecryptSecure(benchmark::State& state) {
  constexpr std::size_t kBatch = 4096;
  crypto::CryptState tx = Keyed(crypto::ModeSecure);
  const Bytes plain(kPacket, 0x5A);
  std::vector<Bytes> batch(kBatch, Bytes(kPacket + tx.Overhead()));
  for (Bytes& d : batch) {
    if (tx.Encrypt(d, plain)) std::abort();
  }
  crypto::CryptState rx = Keyed(crypto::ModeSecure);
  Bytes out(kPacket);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      rx = Keyed(crypto::ModeSecure);
      i = 0;
      state.ResumeTiming();
    }
    if (rx.Decrypt(out, batch[i++])) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK_CAPTURE(BM_Encrypt, Legacy100, crypto::ModeLegacy);
BENCHMARK(BM_DecryptLegacy);
BENCHMARK_CAPTURE(BM_Encrypt, Secure100, crypto::ModeSecure);
BENCHMARK(BM_DecryptSecure);

}  // namespace
