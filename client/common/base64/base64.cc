#include "client/common/base64/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace kivo::base64 {
namespace {

// EVP_EncodeBlock takes an int length; whole groups of 3 keep chunks joinable.
constexpr std::size_t kChunk = 3 * (1u << 20);

// Alphabet index of each byte, or -1 for a byte that is not in it.
constexpr std::array<std::int8_t, 256> kValue = [] {
  std::array<std::int8_t, 256> v{};
  v.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return v;
}();

int value(char c) { return kValue[static_cast<unsigned char>(c)]; }

}  // namespace

std::string Encode(std::span<const std::uint8_t> bytes) {
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');  // EVP writes a NUL
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written), bytes.data() + at,
                        static_cast<int>(n)));
  }
  text.resize(written);
  return text;
}

bool Decode(std::string_view text, std::vector<std::uint8_t>* out) {
  out->clear();
  // only whole groups of 4
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t body = text.size() - pad;
  out->reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const int v = value(text[i]);
    // a stray character, or "=" before the last two places
    if (v < 0) {
      out->clear();
      return false;
    }
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out->push_back(static_cast<std::uint8_t>(acc >> 16));
      out->push_back(static_cast<std::uint8_t>(acc >> 8));
      out->push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  // the last group holds 3 characters (16 bits + 2 spare) or 2 (8 bits + 4 spare)
  if (pad == 1) {
    if (acc & 0x3) {
      out->clear();
      return false;
    }
    out->push_back(static_cast<std::uint8_t>(acc >> 10));
    out->push_back(static_cast<std::uint8_t>(acc >> 2));
  } else if (pad == 2) {
    if (acc & 0xf) {
      out->clear();
      return false;
    }
    out->push_back(static_cast<std::uint8_t>(acc >> 4));
  }
  return true;
}

}  // namespace kivo::base64
