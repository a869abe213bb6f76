// How many of the call queue's threads wait for gRPC, by the number of calls in flight. Every
// thread waiting in a completion queue's Next is one that gRPC hands the poll to after each
// wake-up, so with all of them waiting a reply at one connection costs three context switches
// where two would do (its connection's I/O thread and the thread that reads the answer). The
// threads beyond the first therefore wait outside gRPC, parked here, while there are few calls
// for them, and are woken as calls pile up. The first thread never parks: the queue is always
// drained, whatever a wake-up of ours does. Internal to backend/.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace backend {

class AwakeThreads {
 public:
  // Calls in flight per awake thread above which one more is woken; a thread parks once there
  // are half as many for the others, so that a load at the edge does not wake and park at every
  // call.
  static constexpr int kCallsPerThread = 4;

  // `threads` drain the queue, numbered 0 to threads - 1; all start awake.
  explicit AwakeThreads(unsigned threads) : threads_(static_cast<int>(threads)) {}

  // On the thread that starts a call, before it is handed to gRPC. Takes the lock only when a
  // thread is parked and the calls in flight have outgrown the awake ones.
  void CallStarted();
  // On the queue's thread, when a call has ended.
  void CallEnded() { inFlight_.fetch_sub(1, std::memory_order_relaxed); }
  // On queue thread `index` after each completion: parks it while the others can take the
  // calls in flight, until CallStarted wakes it. Never parks thread 0.
  void AfterCompletion(unsigned index);

  int Awake() const { return threads_ - parked_.load(std::memory_order_relaxed); }
  int InFlight() const { return inFlight_.load(std::memory_order_relaxed); }

 private:
  // Whether, with `parked` threads parked, the awake ones but one have at most half of
  // kCallsPerThread calls in flight each.
  bool othersCanTakeTheCalls(int parked) const;

  const int threads_;
  std::atomic<int> inFlight_{0};
  std::atomic<int> parked_{0};  // changed under mu_, read without it
  std::mutex mu_;
  std::condition_variable woken_;
  int wakes_ = 0;  // under mu_: wake-ups handed out and not yet taken by a parked thread
};

}  // namespace backend
