/*
 * Wraps one GApplication that handles command lines, so that only one program per session does the
 * work. The constructor connects the command-line signal to the stored handler by address, so
 * OnArguments can set or replace it later. Claim registers on the session bus, Forward runs the
 * application to pass this program's arguments on, and the running program delivers each later
 * command line to the handler.
 */
#include "client/desktop/src/platform/webview/instance.h"

#include <gio/gio.h>

#include <cstdio>

namespace desktop::platform::webview {
namespace {

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* handler = static_cast<ArgumentsHandler*>(data);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  // Index 0 is the program name, so a later start with no arguments delivers an empty vector.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  if (*handler) (*handler)(args);
  return 0;
}

}  // namespace

SingleInstance::SingleInstance(const std::string& id)
    : app_(g_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE)) {
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), &handler_);
}

SingleInstance::~SingleInstance() { g_object_unref(app_); }

bool SingleInstance::Claim() {
  GError* error = nullptr;
  if (!g_application_register(app_, nullptr, &error)) {
    // a bus that refuses the name leaves the program running on its own
    std::fprintf(stderr, "[instance] could not register on the session bus: %s\n",
                 error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return true;
  }
  // Registration also succeeds in a later program; the remote flag is what shows that another
  // program holds the name.
  return !g_application_get_is_remote(app_);
}

int SingleInstance::Forward(int argc, char** argv) { return g_application_run(app_, argc, argv); }

void SingleInstance::OnArguments(ArgumentsHandler handler) { handler_ = std::move(handler); }

}  // namespace desktop::platform::webview
