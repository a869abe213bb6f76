// A fixed set of I/O threads, one io_context each. A connection is bound to one context for its
// whole life, so everything of one connection runs on one thread and needs no lock.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "netio/asio.h"

namespace netio {

// The name each thread of an IoPool carries (/proc/<pid>/task/<tid>/comm).
inline constexpr char kIoThreadName[] = "kolvanta-io";

class IoPool {
 public:
  // `threads` 0 means one per CPU the process may use (see UsableCpus).
  explicit IoPool(unsigned threads = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The context for the next connection, round robin. Safe from any thread.
  asio::io_context& Next();
  asio::io_context& At(size_t index) { return *contexts_[index]; }
  size_t Size() const { return contexts_.size(); }

  // Starts the threads; returns at once. A pool stopped earlier may be started again.
  void Start();
  // Stops every context and joins the threads.
  void Stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace netio
