/*
 * Reports a managed-state value that a caller required but nobody placed, then ends the program.
 */
#include "client/desktop/src/platform/app.h"

#include <cstdio>
#include <cstdlib>

namespace desktop::platform {

void ManagedState::MissingValue(std::string_view name) {
  std::fprintf(stderr, "%.*s is not in managed state\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace desktop::platform
