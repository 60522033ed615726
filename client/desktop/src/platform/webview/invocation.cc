/*
 * Implements Responder's once-only answering and the not-found text. A move hands over the
 * callback and marks the source answered, so an answer through the moved-from object reaches the
 * twice-answered abort instead of the page.
 */
#include "client/desktop/src/platform/webview/invocation.h"

#include <cstdio>
#include <cstdlib>

namespace desktop::platform::webview {

Responder::Responder(Responder&& other) noexcept
    : answer_(std::move(other.answer_)), answered_(other.answered_) {
  other.answer_ = nullptr;
  other.answered_ = true;  // a moved-from responder must not answer
}

Responder& Responder::operator=(Responder&& other) noexcept {
  answer_ = std::move(other.answer_);
  answered_ = other.answered_;
  other.answer_ = nullptr;
  other.answered_ = true;
  return *this;
}

void Responder::Resolve(nlohmann::json value) { Send(true, std::move(value)); }
void Responder::Reject(nlohmann::json reason) { Send(false, std::move(reason)); }

void Responder::Send(bool resolved, nlohmann::json value) {
  // answered_ is set before the callback runs. A default-constructed responder with no callback
  // still counts as answered after its first call.
  if (answered_) {
    std::fputs("a page call was answered twice\n", stderr);
    std::abort();
  }
  answered_ = true;
  if (answer_) answer_(resolved, std::move(value));
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace desktop::platform::webview
