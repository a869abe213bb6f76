// The number of CPUs this process may run on: what its I/O threads should be sized to, rather
// than the machine's core count, which overstates it under an affinity mask (taskset, cpusets)
// or a cgroup CPU quota (systemd's CPUQuota=, a container's CPU limit).
#pragma once

#include <string>

namespace netio {

// Where the cgroup v2 files are read from; a test points them at a tree of its own.
struct CgroupPaths {
  std::string SelfCgroup = "/proc/self/cgroup";  // holds "0::<the process's cgroup>"
  std::string Root = "/sys/fs/cgroup";           // the cgroup v2 mount
};

// The CPUs of the affinity mask, capped by the tightest cpu.max quota on the process's cgroup
// or any ancestor, rounded up; at least 1. A file that is missing or unreadable limits nothing.
unsigned UsableCpus(const CgroupPaths& paths = {});

// The cap of the cgroup quotas alone; 0 when no quota applies.
unsigned CgroupCpuLimit(const CgroupPaths& paths = {});

}  // namespace netio
