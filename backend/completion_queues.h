// Backend calls complete on gRPC completion queues of ours, each drained by one thread that runs
// the call's completion itself, so an answer reaches its connection with no hop through gRPC's
// callback executor, and the thread that drains a queue is also the one that polls its sockets.
// Internal to backend/.
#pragma once

#include <grpcpp/completion_queue.h>

namespace backend {

// What a call hands gRPC as the tag of each operation it starts on a call queue; `Completed`
// runs on the queue's thread with the operation's outcome, and may start the call's next
// operation or free the call.
class QueueTag {
 public:
  virtual void Completed(bool ok) = 0;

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

// The queue of every call keyed `key` (a channel, say), whichever thread starts it: the calls
// whose messages come in on one connection then complete on one queue thread, so that a read
// that carries results of many of them wakes that one thread instead of one per I/O thread.
::grpc::CompletionQueue* CallQueueFor(const void* key);

}  // namespace backend
