/*
 * Makes errors that share one immutable text, and prints an error's text or "(no error)".
 */
#include "server/pkg/mumble/error/error.h"

namespace mumble {

Error Error::New(std::string text) {
  Error err;
  err.rep_ = std::make_shared<const std::string>(std::move(text));
  return err;
}

std::ostream& operator<<(std::ostream& os, const Error& err) {
  return err ? os << err.text() : os << "(no error)";
}

}  // namespace mumble
