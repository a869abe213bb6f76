/*
 * Relaxed atomics give each call a cheap look at the load; parking and waking are settled under
 * mu_.
 */
#include "backend/awake_threads.h"

namespace backend {

void AwakeThreads::CallStarted() {
  const int inFlight = inFlight_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (parked_.load(std::memory_order_relaxed) == 0 || inFlight <= kCallsPerThread * Awake()) {
    return;
  }
  std::lock_guard lock(mu_);
  const int parked = parked_.load(std::memory_order_relaxed);
  if (parked == 0) return;
  // Lowered by the waker, so the next call already counts this thread as awake.
  parked_.store(parked - 1, std::memory_order_relaxed);
  ++wakes_;
  woken_.notify_one();
}

bool AwakeThreads::othersCanTakeTheCalls(int parked) const {
  // With four threads and one parked, another may park at 4 calls in flight: 4 * 2 <= 4 * 2.
  return InFlight() * 2 <= kCallsPerThread * (threads_ - parked - 1);
}

void AwakeThreads::AfterCompletion(unsigned index) {
  if (index == 0 || !othersCanTakeTheCalls(parked_.load(std::memory_order_relaxed))) return;
  std::unique_lock lock(mu_);
  // Checked again under the lock, so that two threads parking at once leave enough awake.
  const int parked = parked_.load(std::memory_order_relaxed);
  if (!othersCanTakeTheCalls(parked)) return;
  parked_.store(parked + 1, std::memory_order_relaxed);
  woken_.wait(lock, [this] { return wakes_ > 0; });
  --wakes_;
}

}  // namespace backend
