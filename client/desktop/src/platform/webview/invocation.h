// One call of the page as the host hands it to the program (the command's
// name, its arguments, the application handle and the means to answer the
// call exactly once), and the handler through which the program takes them.
// The host knows nothing of the commands themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/desktop/src/platform/app.h"

namespace desktop::platform::webview {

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
  AppHandle app;
  Responder responder;
};

// Takes one page call of the program. True: the call is taken over and will
// be answered by the program. False: the host answers with
// command_not_found_text.
using CommandHandler = std::function<bool(Invocation*)>;

// The host's rejection of a name the program does not know:
// "Command " + name + " not found".
std::string command_not_found_text(std::string_view name);

}  // namespace desktop::platform::webview
