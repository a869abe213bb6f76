// Backend calls complete on a gRPC completion queue of ours, drained by threads of ours that run
// each call's completion themselves, so an answer reaches its connection with no hop through
// gRPC's callback executor. The threads that drain the queue are also the ones that poll gRPC's
// sockets, and with one queue the thread that reads an answer is one that may finish it: with a
// queue per thread, the reader was mostly another queue's thread, which then had to wake the
// right one (measured: 1.1-1.3x the context switches per reply, 0.86-0.90x the replies/s).
// Internal to backend/, but for SetCallQueueThreads, which the gateway's start sets.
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

// How many threads drain the call queue; before the first call only, and 0 (the default) means
// one per CPU the process may use. The gateway gives it one per I/O thread.
void SetCallQueueThreads(unsigned count);

// The queue every backend call is made on. It and its threads start with the first call and last
// as long as the process: a call may end at any point before exit.
::grpc::CompletionQueue* CallQueue();
// Its threads are named kCallThreadName; every call on it tells them when it starts and ends
// (backend/awake_threads.h).
inline constexpr char kCallThreadName[] = "kolvanta-call";
class AwakeThreads;
AwakeThreads& AwakeCallThreads();

// Streams complete on queues of their own, each drained by one thread, a stream to each in
// turn. A stream's result is written to its connection on that thread, and a thread of a queue
// of its own that is kept busy by many streams goes on from one result to the next, where
// threads sharing a queue are woken and put to sleep by gRPC for nearly every one (measured at
// 1,000 streams written to every 100 ms: 31-37 µs of CPU per result on one queue, 53 on two,
// 74 on four, 79-93 on the call queue of four threads). More queues keep the delivery time of a
// larger burst down (2,000 streams: p99 116 ms on one queue, 15 ms on two).
// How many; before the first stream only, and 0 (the default) means one. Their threads are named
// kStreamThreadName.
void SetStreamQueues(unsigned count);
inline constexpr char kStreamThreadName[] = "kolvanta-stream";
// The queue the next stream is made on; they start with the first stream and last as long as
// the process.
::grpc::CompletionQueue* StreamQueue();

}  // namespace backend
