/*
 * Lists a process's descriptors from /proc and works out from the gaps in them how high a limit
 * must be.
 */
#include "tests/support/descriptors.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace testsupport {

std::vector<int> OpenDescriptors(pid_t pid) {
  std::string path = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  std::vector<int> fds;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return fds;
  // The listing's own descriptor is one of this process's while it is read.
  int own = pid == 0 ? dirfd(dir) : -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
      fds.push_back(std::atoi(entry->d_name));
    }
  }
  closedir(dir);
  return fds;
}

rlim_t LimitLeaving(int spare, pid_t pid) {
  std::vector<int> open = OpenDescriptors(pid);
  int limit = 0;
  // The limit is one above the highest number allowed. With 0, 1, 2 and 5 open and `spare` 2, the
  // free numbers are 3 and 4, so the result is 5.
  for (int free = 0; free < spare; ++limit) {
    if (std::find(open.begin(), open.end(), limit) == open.end()) ++free;
  }
  return static_cast<rlim_t>(limit);
}

}  // namespace testsupport
