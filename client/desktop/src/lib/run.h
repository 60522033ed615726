// Start-up of the desktop program: everything main() does before and
// while the window runs.
#pragma once

#include "client/desktop/src/lib/invocation.h"
#include "client/desktop/src/platform/webview/context.h"

namespace desktop::lib {

// Sets up the host, the shared state and the page commands, shows the
// window and returns once its event loop has ended. A program that cannot
// start says why on standard error and ends the process.
void run();

// As run(), for the program's command line: each argument is a mumble://
// link for the page's connect dialog. When the program already runs in
// this session, the arguments go to that window instead and the process
// ends with its answer.
void run(int argc, char** argv);

// What the host calls for every page command; false, with `invocation`
// untouched, when no command of that name exists.
bool page_command_handler(Invocation* invocation);

// The application context over the compiled-in page files. Building it
// needs a deep stack, so run() calls it on a thread of its own.
platform::webview::AppContext make_app_context();

}  // namespace desktop::lib
