#include "logging/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "metrics/gateway.h"

namespace logging {
namespace {

// Entries waiting beyond this are dropped rather than held or waited for: a standard error that
// nobody reads must not grow the process without bound, nor stop it.
constexpr size_t kMaxPendingBytes = 4 << 20;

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

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Callers append under a short lock; the writer thread takes everything pending at once and
// writes it with one write(2) outside the lock.
class writer {
 public:
  writer() {
    std::thread([this] { run(); }).detach();
    std::atexit([] { logging::Flush(); });
  }

  void Append(std::string entry) {
    std::unique_lock lock(mu_);
    if (pending_.size() + entry.size() > kMaxPendingBytes) {
      ++dropped_;
      metrics::LogEntriesDropped().Add();
      return;
    }
    const bool wake = pending_.empty();
    pending_ += entry;
    ++appended_;
    lock.unlock();
    if (wake) work_.notify_one();
  }

  // Bounded, so that an exit never hangs on a standard error that nobody reads.
  void Flush() {
    std::unique_lock lock(mu_);
    const uint64_t target = appended_;
    done_.wait_for(lock, std::chrono::seconds(5), [&] { return written_ >= target; });
  }

  void SetFd(int fd) {
    Flush();
    std::lock_guard lock(mu_);
    fd_ = fd;
  }

 private:
  void run() {
    std::string batch;
    for (;;) {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return !pending_.empty() || dropped_ != 0; });
      batch.swap(pending_);
      if (dropped_ != 0) {
        batch += FormatEntry(
            std::to_string(dropped_) + " log entries dropped: standard error is not being read",
            true);
        dropped_ = 0;
      }
      const uint64_t upTo = appended_;
      const int fd = fd_;
      lock.unlock();
      WriteAll(fd, batch);
      batch.clear();
      lock.lock();
      written_ = upTo;
      lock.unlock();
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::string pending_;
  uint64_t appended_ = 0;
  uint64_t written_ = 0;
  uint64_t dropped_ = 0;
  int fd_ = STDERR_FILENO;
};

// Never destroyed: entries may be logged while the process exits.
writer& Writer() {
  static writer* instance = new writer;
  return *instance;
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

void Print(std::string_view message) { Writer().Append(FormatEntry(message, false)); }

void PrintLine(std::string_view message) { Writer().Append(FormatEntry(message, true)); }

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

void Flush() { Writer().Flush(); }

void SetOutputFd(int fd) { Writer().SetFd(fd); }

}  // namespace logging
