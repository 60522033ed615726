// Results of operations in the desktop program that fail with a text: a page
// command's answer, a sidecar start, an audio device query. The texts reach
// the page as they stand, so they are written for people.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace desktop::platform {

// A failure's text; converts to any Result.
struct Failure {
  std::string text;
};

inline Failure Fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure failure) : v_(std::move(failure)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  // Precondition: !ok().
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Failure> v_;
};

// Success or a failure's text.
using Status = Result<std::monostate>;
inline Status Ok() { return std::monostate{}; }

}  // namespace desktop::platform
