// kivo-bridge: the sidecar that holds kivo's one connection to a Mumble
// server and speaks JSON lines with its parent on standard input and output.
// It takes no argument, environment variable or file of its own.
#include <unistd.h>

#include <csignal>

#include "client/desktopbridge/bridge/bridge.h"

int main() {
  // A parent that stops reading must cost us lost lines, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  return desktopbridge::bridge::Run(STDIN_FILENO, STDOUT_FILENO);
}
