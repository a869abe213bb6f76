// A thread of its own that looks at the number of clients now and then and hands freed memory
// back to the system after a large fall (see FallWatch). It never touches an I/O thread: the
// count is read and the memory returned on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace memory {

struct TrimmerOptions {
  // Time between two looks at the count.
  std::chrono::milliseconds Interval{0};
  // The number of clients now; called on the trimmer's thread, so it must be safe from any.
  std::function<size_t()> Clients;
  // Hands freed memory back; called on the trimmer's thread with the high point and the count.
  std::function<void(size_t high, size_t now)> Return;
};

class Trimmer {
 public:
  // Starts the thread; its first look comes one interval later.
  explicit Trimmer(TrimmerOptions options);
  // Stop.
  ~Trimmer();
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;

  // Wakes the thread and joins it, after a Return in progress has finished. Idempotent.
  void Stop();

 private:
  void run();

  const TrimmerOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under mu_
  std::thread thread_;
};

using TrimmerPtr = std::unique_ptr<Trimmer>;

}  // namespace memory
