/*
 * Reads the process's CPU time, memory, descriptor use and start time from the system and
 * registers one read function per figure. The readers share no state: apart from the start time,
 * which is captured at registration, each asks the system anew whenever the registry renders. A
 * missing field or a source that cannot be opened counts as 0 and does not stop the rendering.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace metrics {
namespace {

// The fields of /proc/self/stat after the command name, which may hold spaces and parentheses.
std::vector<std::string> StatFields() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  std::getline(file, line);
  std::vector<std::string> fields;
  // Searching from the end finds the parenthesis that closes the name even if the name holds one:
  // "7 (a) b) S 1" leaves "S" and "1".
  size_t close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Field `number` as numbered in proc(5) (state is 3).
double StatField(const std::vector<std::string>& fields, size_t number) {
  // The vector begins with field 3, so field 14 is at index 11. A number below 3 wraps to a huge
  // index and, like a field past the end, gives 0.
  size_t index = number - 3;
  return index < fields.size() ? std::stod(fields[index]) : 0;
}

double Ticks() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

double CpuSeconds() {
  auto fields = StatFields();
  // User and system time, both in clock ticks: at 100 ticks a second, 250 + 50 ticks are 3
  // seconds.
  return (StatField(fields, 14) + StatField(fields, 15)) / Ticks();
}

double VirtualBytes() { return StatField(StatFields(), 23); }

double ResidentBytes() {
  // Field 24 counts pages, while field 23 above is already in bytes.
  return StatField(StatFields(), 24) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double BootTime() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);) {
    // The prefix is 6 characters long, so the number starts at offset 6.
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// Field 22 is the start in ticks after boot, so it becomes seconds before the boot time is added.
double StartTime() { return BootTime() + StatField(StatFields(), 22) / Ticks(); }

double OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double count = 0;
  while (dirent* entry = readdir(dir)) {
    // Leaves out "." and "..", which are no descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the descriptor reading the directory
}

double MaxFds() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<double>(limit.rlim_cur);
}

}  // namespace

void AddProcessFamilies(Registry& registry) {
  registry.AddFunction("process_cpu_seconds_total",
                       "Total user and system CPU time spent in seconds.", "counter", CpuSeconds);
  registry.AddFunction("process_open_fds", "Number of open file descriptors.", "gauge", OpenFds);
  registry.AddFunction("process_max_fds", "Maximum number of open file descriptors.", "gauge",
                       MaxFds);
  registry.AddFunction("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
                       VirtualBytes);
  registry.AddFunction("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
                       ResidentBytes);
  // Read once: it cannot change.
  double start = StartTime();
  registry.AddFunction("process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.", "gauge",
                       [start] { return start; });
}

}  // namespace metrics
