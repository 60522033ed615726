// The client's diagnostic lines on standard error, one whole line per write:
//   2024/05/17 14:03:09 INFO [MUMBLELIB] received message type=5 len=12
// local date and time, the level ("INFO" or "WARN"), the message, then
// " key=value" for each attribute in the order given. A text value is written
// as it is unless it is empty or holds a blank, "=", a quotation mark or a
// character that does not print; then it is quoted, with backslash escapes.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "server/pkg/mumble/error/error.h"

namespace mumblelib::internal {

// One key=value pair of a line. Numbers are never quoted; texts (error texts
// and addresses included) follow the quoting rule.
struct Attr {
  std::string_view key;
  std::string value;
  bool text = false;
};

inline Attr Num(std::string_view key, std::int64_t v) { return {key, std::to_string(v), false}; }
inline Attr Text(std::string_view key, std::string_view v) { return {key, std::string(v), true}; }
inline Attr Err(std::string_view key, const mumble::Error& e) { return {key, std::string(e.text()), true}; }

// Appends `text` under the quoting rule: unchanged, or in double quotes with
// \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes and for bytes that
// are not valid UTF-8, and \uNNNN (\UNNNNNNNN) for other characters that do
// not print.
void AppendValue(std::string* out, std::string_view text);

// The whole line, line feed included, for a local time already broken down.
std::string FormatLine(const std::tm& local, std::string_view level, std::string_view msg,
                       std::span<const Attr> attrs);

class Logger {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using Sink = std::function<void(std::string_view line)>;

  // Lines stamped by `clock` in the local time zone and handed whole to
  // `sink`. Both must be safe to call from several threads at once.
  Logger(WallClock clock, Sink sink) : clock_(std::move(clock)), sink_(std::move(sink)) {}

  // The system clock and standard error (one write(2) per line).
  static Logger Stderr();

  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;

 private:
  void Write(std::string_view level, std::string_view msg, std::initializer_list<Attr> attrs) const;

  WallClock clock_;
  Sink sink_;
};

}  // namespace mumblelib::internal
