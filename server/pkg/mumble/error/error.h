// The error value of the Mumble protocol modules and the client built on
// them: either no error, or one with a short lower-case text that starts with
// its module's name ("wire: buffer too short").
//
// Errors are values, returned rather than thrown. A fixed error is one shared
// constant (inline const Error ErrX = Error::New("...")) that callers test for
// by identity (err == ErrX); returning it copies a reference and allocates
// nothing, so per-packet decoders can use it freely. Errors that carry the
// details of one occurrence are made with Error::New where they happen.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace mumble {

class Error {
 public:
  // No error.
  Error() noexcept = default;

  // A new error, equal only to its own copies.
  static Error New(std::string text);

  // True when this is an error (as with std::error_code).
  explicit operator bool() const noexcept { return rep_ != nullptr; }

  // The error's text; empty for no error.
  std::string_view text() const noexcept { return rep_ ? std::string_view(*rep_) : std::string_view(); }

  // Identity, not text: two errors are equal when one is a copy of the other.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  std::shared_ptr<const std::string> rep_;
};

std::ostream& operator<<(std::ostream& os, const Error& err);

}  // namespace mumble
