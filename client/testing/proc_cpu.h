// Processor time of a running process, read from /proc, for the load and
// CPU measurement programs.
#pragma once

#include <sys/types.h>

namespace kivo::testing {

// User + system seconds that `pid` has used so far (utime and stime of
// /proc/PID/stat, in clock ticks). Precondition: the process is there
// (its /proc entry cannot be read otherwise, and the call throws).
double ProcessCpuSeconds(pid_t pid);

}  // namespace kivo::testing
