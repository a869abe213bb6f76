/*
 * Runs the completion queues of backend calls on detached threads that last until the process
 * exits. Calls share one queue drained by several threads, while streams are spread in turn over
 * queues with one thread each. Both kinds use the same loop, which runs an operation's completion
 * on the thread that took it off the queue. Each kind is built on first use from a count held in
 * an atomic, so a count stored later changes nothing.
 */
#include "backend/completion_queues.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "backend/awake_threads.h"
#include "backend/shared_channel.h"
#include "netio/usable_cpus.h"

namespace backend {
namespace {

std::atomic<unsigned> threadCount{0};
std::atomic<unsigned> streamQueueCount{0};

// `awake`, when there is one, parks the thread between completions while the other threads can
// take the calls in flight.
void Drain(::grpc::CompletionQueue* queue, AwakeThreads* awake, unsigned index) {
  CallbackThreadScope scope;
  void* tag = nullptr;
  bool ok = false;
  while (queue->Next(&tag, &ok)) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(tag);
#endif
    // Completed may free the tag, so nothing touches it afterwards. A failed operation comes
    // through here too, with `ok` false.
    static_cast<QueueTag*>(tag)->Completed(ok);
    if (awake != nullptr) awake->AfterCompletion(index);
  }
}

struct callQueue {
  ::grpc::CompletionQueue* queue;
  AwakeThreads* awake;
};

// Never destroyed: a call may complete, and the queue be drained, until the process exits.
callQueue StartCallQueue() {
  unsigned threads = threadCount.load(std::memory_order_relaxed);
  if (threads == 0) threads = netio::UsableCpus();
  callQueue started{new ::grpc::CompletionQueue, new AwakeThreads(threads)};
  for (unsigned i = 0; i < threads; ++i) {
    std::thread drain(Drain, started.queue, started.awake, i);
    // Named before detach, after which native_handle no longer refers to the thread.
    pthread_setname_np(drain.native_handle(), kCallThreadName);
    drain.detach();
  }
  return started;
}

const callQueue& TheCallQueue() {
  static const callQueue started = StartCallQueue();
  return started;
}

}  // namespace

void SetCallQueueThreads(unsigned count) { threadCount.store(count, std::memory_order_relaxed); }

::grpc::CompletionQueue* CallQueue() { return TheCallQueue().queue; }

AwakeThreads& AwakeCallThreads() { return *TheCallQueue().awake; }

void SetStreamQueues(unsigned count) { streamQueueCount.store(count, std::memory_order_relaxed); }

::grpc::CompletionQueue* StreamQueue() {
  // Never destroyed, as the call queue.
  static const std::vector<::grpc::CompletionQueue*>& queues = *[] {
    // The default of 0 becomes one queue here, which also keeps the modulo below from dividing by
    // zero.
    auto* made = new std::vector<::grpc::CompletionQueue*>(
        std::max(1u, streamQueueCount.load(std::memory_order_relaxed)));
    for (::grpc::CompletionQueue*& queue : *made) {
      queue = new ::grpc::CompletionQueue;
      std::thread drain(Drain, queue, nullptr, 0);
      pthread_setname_np(drain.native_handle(), kStreamThreadName);
      drain.detach();
    }
    return made;
  }();
  static std::atomic<size_t> next{0};
  // With two queues, successive streams get 0, 1, 0, 1.
  return queues[next.fetch_add(1, std::memory_order_relaxed) % queues.size()];
}

}  // namespace backend
