// The page-command dispatcher: the twenty-five commands the page may call, by
// exact name. The eleven that talk to the sidecar and the four of the
// identity each run as a task of their
// own; the four voice commands and kivo_take_link run to the end on the
// caller's thread. The dispatcher keeps no state and takes no lock, so any
// thread may call it.
#pragma once

#include <string>
#include <string_view>

#include "client/desktop/src/lib/invocation.h"

namespace desktop::lib {

// Takes over `*invocation` when its name is one of the twenty-five commands
// (compared byte for byte: no trimming, no case folding) and returns true;
// the call is then answered exactly once, by a task for the sidecar commands
// (this returns at once) or before this returns for the others.
// Returns false for any other name and leaves `*invocation` as it was, for
// the host to reject with command_not_found_text.
bool dispatch_page_command(Invocation* invocation);

}  // namespace desktop::lib
