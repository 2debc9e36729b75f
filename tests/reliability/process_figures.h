// Figures of a running process as the kernel gives them in /proc/<pid>/status, for the tests that bound
// the server's threads and memory: "Threads", "VmRSS" (resident now, KiB) and "VmHWM" (the resident peak
// since the process started, KiB).
//
// Pure reads of /proc; any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace reliability {

// The number after "<key>:" in /proc/<pid>/status; -1 when the process or the key is not there.
long Process_Status_Figure(pid_t pid, const std::string& key);

}  // namespace reliability
