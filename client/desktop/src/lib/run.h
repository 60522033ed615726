// The start-up of the desktop program: the web-view host with its two
// facilities, the two shared records in managed state, the page-command
// handler and the compiled-in application context, then the event loop.
#pragma once

#include "client/desktop/src/lib/invocation.h"
#include "client/desktop/src/platform/webview/context.h"

namespace desktop::lib {

// The program's entry: registers the URL-opening and the child-process
// facilities, places a BridgeState and then a VoiceState in managed state,
// installs page_command_handler, builds the context once on a thread with an
// 8 MiB stack and runs the host's event loop; returns when that loop has
// ended. Fatal errors (the context thread cannot be created: "unable to
// create thread with 8MiB stack: " and the system's text; the application
// cannot be built or run: "error while running KIVO application: " and the
// host's text) are written to standard error and end the process.
void run();

// The host's command handler: passes `invocation` unchanged to
// dispatch_page_command and returns its handled flag.
bool page_command_handler(Invocation* invocation);

// The body of the context thread: build_app_context over the compiled-in
// page files.
platform::webview::AppContext make_app_context();

}  // namespace desktop::lib
