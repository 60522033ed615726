// OpenSSL glue that the voice cipher and its OCB2 mode share: the error text
// of a failed set-up call, and EVP updates of any length. Not for use outside
// server/pkg/mumble/crypto.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "server/pkg/mumble/error/error.h"

namespace mumble::crypto::internal {

// An error with `text` (which starts with the module's name), followed by
// ": " and OpenSSL's text for the oldest queued error when there is one. The
// thread's OpenSSL error queue is left empty.
inline Error OpensslError(std::string text) {
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error::New(std::move(text));
}

// EVP_EncryptUpdate or EVP_DecryptUpdate.
using EvpUpdate = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// Runs src through ctx into dst, which must hold src.size() bytes, in calls
// whose lengths fit an int. False when a call fails or does not put out
// exactly what it was given (so only for modes without buffering: ECB on
// whole blocks, GCM).
inline bool UpdateAll(EVP_CIPHER_CTX* ctx, EvpUpdate update, std::uint8_t* dst,
                      std::span<const std::uint8_t> src) {
  constexpr std::size_t kMaxCall = std::size_t{1} << 30;
  for (std::size_t off = 0; off < src.size(); off += kMaxCall) {
    const int len = static_cast<int>(std::min(kMaxCall, src.size() - off));
    int outLen = 0;
    if (update(ctx, dst + off, &outLen, src.data() + off, len) != 1 || outLen != len) return false;
  }
  return true;
}

}  // namespace mumble::crypto::internal
