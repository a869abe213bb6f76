// What the load tools read about processes: CPU time from /proc/<pid>/stat and the descriptor
// limit they raise for themselves.
#pragma once

#include <sys/types.h>

#include <optional>

namespace bench {

// utime + stime of the process in seconds; nullopt when /proc has no such process.
std::optional<double> ProcessCpuSeconds(pid_t pid);

// Raises the soft RLIMIT_NOFILE to the hard limit and returns the new soft limit.
unsigned long RaiseFileLimit();

}  // namespace bench
