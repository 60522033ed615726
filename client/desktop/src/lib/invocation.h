// One call of the page as the host hands it to the program: the command's
// name, its arguments, the application handle and the means to answer the
// call exactly once; and the host's argument reader, which turns the page's
// JSON into typed values with the error texts the page is shown.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/desktop/src/platform/app.h"
#include "client/desktop/src/platform/result.h"

namespace desktop::lib {

// Answers one page call: Resolve with the success value or Reject with the
// reason (an error text as a JSON string). Move-only; answering a second
// time is a programming error and ends the program. A responder dropped
// unanswered answers nothing.
class Responder {
 public:
  // Receives (true, value) for a resolve and (false, reason) for a reject.
  using Answer = std::function<void(bool resolved, nlohmann::json value)>;

  Responder() = default;
  explicit Responder(Answer answer) : answer_(std::move(answer)) {}
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void Resolve(nlohmann::json value);
  void Reject(nlohmann::json reason);
  bool answered() const { return answered_; }

 private:
  void Send(bool resolved, nlohmann::json value);

  Answer answer_;
  bool answered_ = false;
};

// A raw byte body, which some calls carry instead of JSON arguments.
using RawBody = std::vector<std::uint8_t>;

struct Invocation {
  std::string name;
  // Normally a JSON object of the arguments by key; any other JSON value has
  // no keys at all.
  std::variant<nlohmann::json, RawBody> arguments;
  platform::AppHandle app;
  Responder responder;
};

// The host's argument reader: argument `key` of `call` as the given type.
// Errors read "invalid args `KEY` for command `NAME`: " followed by the
// cause: "command NAME expected a value for key KEY but the IPC call used a
// bytes payload", "command NAME missing required key KEY", or the JSON
// reader's "invalid type: <found>, expected <type>" ("invalid type: string
// \"64738\", expected u16") or, for an integer out of range, "invalid value:
// integer `65536`, expected u16". A number written with a fraction or an
// exponent (30.0, 1e2) is a floating point number, never an integer.
platform::Result<std::string> read_text(const Invocation& call, std::string_view key);
platform::Result<bool> read_bool(const Invocation& call, std::string_view key);
platform::Result<std::uint8_t> read_u8(const Invocation& call, std::string_view key);
platform::Result<std::uint16_t> read_u16(const Invocation& call, std::string_view key);

// How the JSON reader names a value it did not expect: "null", "boolean
// `true`", "integer `-1`", "floating point `30.5`", "string \"a\"",
// "sequence", "map". Floating point numbers are written in their shortest
// round-trip form ("30.0", "1e100", "1.5e-7"); strings are quoted with
// \", \\, \n, \r, \t, \0 and \u{..} escapes.
std::string describe_unexpected(const nlohmann::json& value);

}  // namespace desktop::lib
