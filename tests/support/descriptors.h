// The file descriptors a process holds, and the descriptor limit that leaves it a given number
// more: for tests that run a server out of descriptors.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <vector>

namespace testsupport {

// The descriptors process `pid` holds now (0: this process), in no order.
std::vector<int> OpenDescriptors(pid_t pid = 0);

// The descriptor limit under which process `pid` (0: this process) can open exactly `spare` more
// descriptors: those it holds stay open, but the lowest free numbers are the ones handed out.
rlim_t LimitLeaving(int spare, pid_t pid = 0);

}  // namespace testsupport
