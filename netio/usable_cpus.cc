#include "netio/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <string_view>
#include <thread>

namespace netio {

namespace {

// The cgroup v2 path of the process ("0::/system.slice/x.service" gives "/system.slice/x.service");
// empty when there is no unified hierarchy.
std::string OwnCgroup(const std::string& selfCgroup) {
  std::ifstream file(selfCgroup);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return {};
}

// The CPUs one cpu.max allows, rounded up; 0 for "max", a missing file or one malformed.
unsigned QuotaCpus(const std::string& cpuMax) {
  std::ifstream file(cpuMax);
  std::string quota;
  long long period = 0;
  if (!(file >> quota >> period) || quota == "max" || period <= 0) return 0;
  long long microseconds = 0;
  try {
    size_t used = 0;
    microseconds = std::stoll(quota, &used);
    if (used != quota.size()) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  if (microseconds <= 0) return 0;
  return static_cast<unsigned>(std::max(1LL, (microseconds + period - 1) / period));
}

unsigned AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (int count = CPU_COUNT(&set); count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

unsigned CgroupCpuLimit(const CgroupPaths& paths) {
  std::string cgroup = OwnCgroup(paths.SelfCgroup);
  if (cgroup.empty() || cgroup.front() != '/') return 0;
  // A limit may sit on any ancestor (a container's or slice's), so every level up to the root
  // counts, and the tightest one wins.
  unsigned limit = 0;
  for (;;) {
    if (unsigned cpus = QuotaCpus(paths.Root + cgroup + (cgroup == "/" ? "" : "/") + "cpu.max");
        cpus != 0)
      limit = limit == 0 ? cpus : std::min(limit, cpus);
    if (cgroup == "/") break;
    size_t slash = cgroup.find_last_of('/');
    cgroup = slash == 0 ? "/" : cgroup.substr(0, slash);
  }
  return limit;
}

unsigned UsableCpus(const CgroupPaths& paths) {
  unsigned cpus = AffinityCpus();
  if (unsigned limit = CgroupCpuLimit(paths); limit != 0) cpus = std::min(cpus, limit);
  return std::max(1u, cpus);
}

}  // namespace netio
