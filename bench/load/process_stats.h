// What the load tools read about processes: CPU time from /proc/<pid>/stat, context switches of
// every thread from /proc/<pid>/task/*/status, and the descriptor limit they raise for themselves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>

namespace bench {

// utime + stime of the process in seconds; nullopt when /proc has no such process.
std::optional<double> ProcessCpuSeconds(pid_t pid);

// voluntary_ctxt_switches + nonvoluntary_ctxt_switches of each thread of the process, by thread
// id; empty when /proc has no such process. /proc/<pid>/status alone counts the main thread only.
std::map<pid_t, uint64_t> ThreadContextSwitches(pid_t pid);

// Switches between two samples of ThreadContextSwitches: a thread seen only in `after` started
// in between and counts from zero; one that ended in between is lost with its last switches.
uint64_t ContextSwitchesBetween(const std::map<pid_t, uint64_t>& before,
                                const std::map<pid_t, uint64_t>& after);

// A process's CPU time and context switches at one moment: taken at both edges of a window.
struct ProcessSample {
  double cpuSeconds = -1;  // < 0 when the process was not there
  std::map<pid_t, uint64_t> switches;
};
ProcessSample SampleProcess(pid_t pid);

// What a process spent between two samples; cpuSeconds < 0 when either sample missed it.
struct ProcessCost {
  double cpuSeconds = -1;
  int64_t contextSwitches = -1;
};
ProcessCost CostBetween(const ProcessSample& before, const ProcessSample& after);

// What this process and `watched` (none when 0) spent over the window from `start` to `end`
// (steady-clock nanoseconds, as NowNanos gives them): sleeps until the start, samples both there
// and again at the end, so that start-up and the closing of the connections are in neither.
struct WindowCosts {
  ProcessCost self;
  ProcessCost watched;
};
WindowCosts CostsOverWindow(int64_t start, int64_t end, pid_t watched);

// Raises the soft RLIMIT_NOFILE to the hard limit and returns the new soft limit.
unsigned long RaiseFileLimit();

}  // namespace bench
