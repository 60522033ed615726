#include "server/pkg/mumble/audio/audio.h"

#include <cstdio>
#include <cstdlib>

namespace mumble::audio {
namespace {

// Big-endian unsigned number of n bytes at p.
std::uint64_t loadBE(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void storeBE(std::uint8_t* p, std::size_t n, std::uint64_t v) {
  for (std::size_t i = n; i-- > 0; v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// Decodes any form but F8 at the start of b; returns the count, 0 if cut off.
std::size_t decodeForm(std::span<const std::uint8_t> b, std::uint64_t* v) {
  if (b.empty()) return 0;
  const std::uint8_t b0 = b[0];
  const std::size_t n = b.size();
  if (b0 < 0x80) {
    *v = b0;
    return 1;
  }
  if ((b0 & 0xC0) == 0x80 && n >= 2) {
    *v = (std::uint64_t{b0 & 0x3Fu} << 8) | b[1];
    return 2;
  }
  if ((b0 & 0xE0) == 0xC0 && n >= 3) {
    *v = (std::uint64_t{b0 & 0x1Fu} << 16) | loadBE(&b[1], 2);
    return 3;
  }
  if ((b0 & 0xF0) == 0xE0 && n >= 4) {
    *v = (std::uint64_t{b0 & 0x0Fu} << 24) | loadBE(&b[1], 3);
    return 4;
  }
  if ((b0 & 0xFC) == 0xF0 && n >= 5) {
    *v = loadBE(&b[1], 4);
    return 5;
  }
  if ((b0 & 0xFC) == 0xF4 && n >= 9) {
    *v = loadBE(&b[1], 8);
    return 9;
  }
  if ((b0 & 0xFC) == 0xFC) {
    *v = ~std::uint64_t{b0 & 3u};
    return 1;
  }
  // a form whose bytes are not all there
  return 0;
}

[[noreturn]] void varintBufferTooShort() {
  std::fputs("audio: buffer too short for varint\n", stderr);
  std::abort();
}

}  // namespace

std::vector<std::uint8_t> BuildPacket(std::uint8_t codec, std::uint8_t target, std::int64_t sequence,
                                      std::span<const std::uint8_t> payload) {
  return BuildPacket(codec, target, sequence, payload, false);
}

std::vector<std::uint8_t> BuildPacket(std::uint8_t codec, std::uint8_t target, std::int64_t sequence,
                                      std::span<const std::uint8_t> payload, bool last) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 1 + 2 * MaxVarintLen);
  out.push_back(static_cast<std::uint8_t>(((codec & 7u) << 5) | (target & 0x1Fu)));
  std::uint8_t scratch[MaxVarintLen];
  std::size_t n = EncodeVarint(scratch, sequence);
  out.insert(out.end(), scratch, scratch + n);
  const auto length = static_cast<std::int64_t>(payload.size() & 0x1FFF);
  n = EncodeVarint(scratch, last ? (length | EndOfTransmissionFlag) : length);
  out.insert(out.end(), scratch, scratch + n);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::size_t DecodeVarint(std::span<const std::uint8_t> b, std::int64_t* value) {
  *value = 0;
  // Count the F8 prefixes first: each one negates, so only their parity
  // matters, and a long run of them cannot exhaust the stack.
  std::size_t prefixes = 0;
  while (prefixes < b.size() && (b[prefixes] & 0xFC) == 0xF8) ++prefixes;
  std::uint64_t v = 0;
  const std::size_t n = decodeForm(b.subspan(prefixes), &v);
  if (n == 0) return 0;
  if (prefixes % 2 == 1) v = 0 - v;
  *value = static_cast<std::int64_t>(v);
  return prefixes + n;
}

std::size_t EncodeVarint(std::span<std::uint8_t> out, std::int64_t v) {
  std::size_t pos = 0;
  // Negation wraps in unsigned arithmetic: the most negative value stays
  // itself and fills the buffer with F8.
  std::uint64_t u = static_cast<std::uint64_t>(v);
  for (;;) {
    if (pos == out.size()) return pos;
    const auto s = static_cast<std::int64_t>(u);
    if (s >= 0) break;
    if (s >= -4) {
      out[pos] = static_cast<std::uint8_t>(0xFC | (~u & 3));
      return pos + 1;
    }
    out[pos++] = 0xF8;
    u = 0 - u;
  }

  std::size_t len = 9;
  std::uint8_t tag = 0xF4;
  if (u <= 0x7F) {
    len = 1, tag = 0x00;
  } else if (u <= 0x3FFF) {
    len = 2, tag = 0x80;
  } else if (u <= 0x1FFFFF) {
    len = 3, tag = 0xC0;
  } else if (u <= 0xFFFFFFF) {
    len = 4, tag = 0xE0;
  } else if (u <= 0x7FFFFFFF) {
    len = 5, tag = 0xF0;
  }
  if (out.size() - pos < len) varintBufferTooShort();
  if (len <= 4) {
    storeBE(&out[pos], len, u);
    out[pos] |= tag;
  } else {
    out[pos] = tag;
    storeBE(&out[pos + 1], len - 1, u);
  }
  return pos + len;
}

}  // namespace mumble::audio
