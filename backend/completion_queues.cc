#include "backend/completion_queues.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/shared_channel.h"
#include "netio/usable_cpus.h"

namespace backend {
namespace {

std::atomic<unsigned> queueCount{0};

void Drain(::grpc::CompletionQueue* queue) {
  CallbackThreadScope scope;
  void* tag = nullptr;
  bool ok = false;
  while (queue->Next(&tag, &ok)) static_cast<QueueTag*>(tag)->Completed(ok);
}

// Never destroyed: a call may complete, and its queue be drained, until the process exits.
struct CallQueues {
  std::vector<std::unique_ptr<::grpc::CompletionQueue>> queues;
  std::atomic<size_t> next{0};

  explicit CallQueues(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      queues.push_back(std::make_unique<::grpc::CompletionQueue>());
      std::thread(Drain, queues.back().get()).detach();
    }
  }
};

CallQueues& Queues() {
  static CallQueues* queues = [] {
    unsigned count = queueCount.load(std::memory_order_relaxed);
    return new CallQueues(count > 0 ? count : netio::UsableCpus());
  }();
  return *queues;
}

}  // namespace

void SetCallQueueCount(unsigned count) { queueCount.store(count, std::memory_order_relaxed); }

::grpc::CompletionQueue* CallQueue() {
  thread_local ::grpc::CompletionQueue* mine = nullptr;
  if (mine == nullptr) {
    CallQueues& all = Queues();
    mine = all.queues[all.next.fetch_add(1, std::memory_order_relaxed) % all.queues.size()].get();
  }
  return mine;
}

::grpc::CompletionQueue* CallQueueFor(const void* key) {
  CallQueues& all = Queues();
  // An address is a multiple of its alignment, and std::hash gives it back as it is: mixed
  // first, so that channels spread over a power-of-two count of queues too.
  const uint64_t mixed =
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ULL;
  return all.queues[(mixed >> 32) % all.queues.size()].get();
}

}  // namespace backend
