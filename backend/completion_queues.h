// Backend calls complete on gRPC completion queues of ours, each drained by one thread that runs
// the call's completion itself, so an answer reaches its connection with no hop through gRPC's
// callback executor; the threads that drain the queues are also the ones that poll gRPC's sockets
// (any one of them may read an answer that another queue's thread then finishes).
// Internal to backend/, but for SetCallQueueCount, which the gateway's start sets.
#pragma once

#include <grpcpp/completion_queue.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace backend {

// What a call hands gRPC as the tag of each operation it starts on a call queue; `Completed`
// runs on the queue's thread with the operation's outcome, and may start the call's next
// operation or free the call.
class QueueTag {
 public:
  virtual void Completed(bool ok) = 0;

  // Right before the tag goes to gRPC with an operation, on the thread that starts it. gRPC hands
  // the tag to the queue's thread through synchronisation of its own, which Debian's build does
  // not instrument: under ThreadSanitizer this tells it that what this thread has written so far
  // is seen there. Nothing otherwise.
  void Handing() {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(this);
#endif
  }

 protected:
  ~QueueTag() = default;
};

// How many call queues there are; before the first call only, and 0 (the default) means one per
// CPU the process may use. The gateway gives it one per I/O thread.
void SetCallQueueCount(unsigned count);

// The queue for a call started on the running thread. A thread keeps to the queue it was given
// first (round robin over the queues), so the calls of one I/O thread complete on one queue
// thread. The queues and their threads start with the first call and last as long as the
// process: a call may end at any point before exit.
::grpc::CompletionQueue* CallQueue();

}  // namespace backend
