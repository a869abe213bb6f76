#include "logging/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace logging {
namespace {

std::atomic<int> outputFd{STDERR_FILENO};

// localtime_r takes a global lock inside glibc; the prefix changes once a second, so each
// thread keeps the last one it made.
struct PrefixCache {
  time_t second = -1;
  char text[24] = {};
  size_t size = 0;
};

std::string_view Prefix() {
  thread_local PrefixCache cache;
  time_t now = time(nullptr);
  if (now != cache.second) {
    struct tm local;
    localtime_r(&now, &local);
    cache.size = strftime(cache.text, sizeof(cache.text), "%Y/%m/%d %H:%M:%S ", &local);
    cache.second = now;
  }
  return {cache.text, cache.size};
}

void WriteAll(std::string_view entry) {
  int fd = outputFd.load(std::memory_order_relaxed);
  while (!entry.empty()) {
    ssize_t n = write(fd, entry.data(), entry.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    entry.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatEntry(std::string_view message, bool forceNewline) {
  std::string_view prefix = Prefix();
  std::string entry;
  entry.reserve(prefix.size() + message.size() + 1);
  entry.append(prefix).append(message);
  if (forceNewline || message.empty() || message.back() != '\n') entry.push_back('\n');
  return entry;
}

void Print(std::string_view message) { WriteAll(FormatEntry(message, false)); }

void PrintLine(std::string_view message) { WriteAll(FormatEntry(message, true)); }

void Printf(const char* format, ...) {
  char stackBuffer[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(stackBuffer, sizeof(stackBuffer), format, args);
  va_end(args);
  if (n < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<size_t>(n) < sizeof(stackBuffer)) {
    va_end(copy);
    Print(std::string_view(stackBuffer, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), format, copy);
  va_end(copy);
  big.resize(static_cast<size_t>(n));
  Print(big);
}

void SetOutputFd(int fd) { outputFd.store(fd, std::memory_order_relaxed); }

}  // namespace logging
