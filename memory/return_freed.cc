#include "memory/return_freed.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "logging/log.h"

namespace memory {
namespace {

// The resident set of the process in MiB, from /proc/self/statm; 0 when it cannot be read.
double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long size = 0;
  unsigned long long resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

}  // namespace

void ReturnFreedMemory(size_t highClients, size_t clients) {
  const double before = ResidentMiB();
  const auto begin = std::chrono::steady_clock::now();
  ::malloc_trim(0);
  // How long the arenas' locks were taken in turn, which an I/O thread allocating meanwhile
  // may have waited for.
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
  const double after = ResidentMiB();
  logging::Printf(
      "Memory returned after clients fell from %zu to %zu: RSS %.1f MiB to %.1f MiB in %.1f ms",
      highClients, clients, before, after, took.count());
}

}  // namespace memory
