// The shared clock of a closed-loop run: connections run freely during the warm-up and count
// their replies only inside the timed window that follows it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

namespace bench {

inline int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sleeps until the steady clock reads `when` (nanoseconds, as NowNanos gives them).
inline void SleepUntilNanos(int64_t when) {
  int64_t now = NowNanos();
  if (when > now) std::this_thread::sleep_for(std::chrono::nanoseconds(when - now));
}

// Waits until `counter` has reached `value`, for `seconds` at most.
inline void WaitFor(const std::atomic<int>& counter, int value, double seconds) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (counter.load() < value && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Safe from any thread. Until Begin is called, every moment is warm-up.
class LoadWindow {
 public:
  // Starts the warm-up now; the window follows it. Returns the window's start and end.
  std::pair<int64_t, int64_t> Begin(double warmupSeconds, double seconds) {
    int64_t start = NowNanos() + static_cast<int64_t>(warmupSeconds * 1e9);
    int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    start_.store(start, std::memory_order_relaxed);
    end_.store(end, std::memory_order_relaxed);
    return {start, end};
  }
  bool Inside(int64_t now) const {
    return now >= start_.load(std::memory_order_relaxed) &&
           now < end_.load(std::memory_order_relaxed);
  }
  bool Over(int64_t now) const { return now >= end_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> start_{std::numeric_limits<int64_t>::max()};
  std::atomic<int64_t> end_{std::numeric_limits<int64_t>::max()};
};

}  // namespace bench
