/*
 * Measures what a process spends by reading /proc at both edges of a window and subtracting.
 * SampleProcess takes one reading, CostBetween compares two, and CostsOverWindow does the waiting
 * in between. A process that cannot be read is passed on as a CPU time of -1 rather than as an
 * error, so callers must check the sign before using a cost.
 */
#include "bench/load/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/load/load_window.h"

namespace bench {

std::optional<double> ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name in parentheses may hold spaces; the numbered fields follow its last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it, so the first word read is field 3.
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  // Fields 3..13 precede utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  // The kernel counts these times in clock ticks: at 100 ticks per second, 250 ticks are 2.5
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {

// Both switch counts of one thread's status file; nullopt when it has gone meanwhile.
std::optional<uint64_t> ThreadSwitches(const std::string& statusPath) {
  std::ifstream in(statusPath);
  uint64_t total = 0;
  int found = 0;
  for (std::string line; std::getline(in, line);) {
    // The match must be at the start of the line, because the nonvoluntary name contains the
    // voluntary one.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      ++found;
    }
  }
  // A thread that ended after the directory was listed has no status file to read, so found stays
  // 0 and the caller leaves the thread out.
  if (found != 2) return std::nullopt;
  return total;
}

}  // namespace

std::map<pid_t, uint64_t> ThreadContextSwitches(pid_t pid) {
  std::map<pid_t, uint64_t> out;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    // Passes over "." and "..", as thread directories have numeric names.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    auto switches = ThreadSwitches(tasks + "/" + entry->d_name + "/status");
    if (switches) out[static_cast<pid_t>(std::atoi(entry->d_name))] = *switches;
  }
  closedir(dir);
  return out;
}

uint64_t ContextSwitchesBetween(const std::map<pid_t, uint64_t>& before,
                                const std::map<pid_t, uint64_t>& after) {
  uint64_t total = 0;
  for (const auto& [tid, switches] : after) {
    auto it = before.find(tid);
    uint64_t start = it == before.end() ? 0 : it->second;
    // With {10: 5} before and {10: 8, 11: 4} after, the total is 3 + 4 = 7. The comparison keeps
    // the unsigned subtraction from wrapping if a thread id was reused and its new count is lower.
    if (switches > start) total += switches - start;
  }
  return total;
}

ProcessSample SampleProcess(pid_t pid) {
  ProcessSample sample;
  // The untouched sample keeps cpuSeconds at -1, which makes CostBetween return a cost of -1 for
  // "no process to watch".
  if (pid <= 0) return sample;
  sample.cpuSeconds = ProcessCpuSeconds(pid).value_or(-1);
  sample.switches = ThreadContextSwitches(pid);
  return sample;
}

ProcessCost CostBetween(const ProcessSample& before, const ProcessSample& after) {
  ProcessCost cost;
  if (before.cpuSeconds < 0 || after.cpuSeconds < 0) return cost;
  cost.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
  cost.contextSwitches =
      static_cast<int64_t>(ContextSwitchesBetween(before.switches, after.switches));
  return cost;
}

WindowCosts CostsOverWindow(int64_t start, int64_t end, pid_t watched) {
  // Blocks the calling thread for the whole window, so the load must already be running on other
  // threads. Both edges sample in the same order, which keeps the two measured spans about equally
  // long.
  SleepUntilNanos(start);
  const ProcessSample self0 = SampleProcess(getpid());
  const ProcessSample watched0 = SampleProcess(watched);
  SleepUntilNanos(end);
  const ProcessSample self1 = SampleProcess(getpid());
  const ProcessSample watched1 = SampleProcess(watched);
  return {CostBetween(self0, self1), CostBetween(watched0, watched1)};
}

unsigned long RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Read back so that the result is the limit in force even if the raise was refused.
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace bench
