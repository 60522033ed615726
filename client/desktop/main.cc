// The desktop program: one window showing KIVO's page, answering its
// commands and driving the sidecar kivo-bridge. Its arguments are mumble://
// links for the connect dialog.
#include "client/desktop/src/lib/run.h"

int main(int argc, char** argv) {
  desktop::lib::run(argc, argv);
  return 0;
}
