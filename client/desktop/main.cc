// The desktop program: one window showing KIVO's page, answering its
// commands and driving the sidecar kivo-bridge.
#include "client/desktop/src/lib/run.h"

int main() {
  desktop::lib::run();
  return 0;
}
