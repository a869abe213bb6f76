#include "netio/io_pool.h"

#include <pthread.h>

#include <exception>

#include "logging/log.h"
#include "netio/usable_cpus.h"

namespace netio {

namespace {

// Last resort for a failure thrown by a completion handler: logged, and the thread goes on
// running its context, so one connection's fault never takes the others' thread down.
void Run(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& failure) {
      logging::Printf("I/O thread: %s", failure.what());
    } catch (...) {
      logging::Print("I/O thread: unknown failure");
    }
  }
}

}  // namespace

IoPool::IoPool(unsigned threads) {
  if (threads == 0) threads = UsableCpus();
  for (unsigned i = 0; i < threads; ++i) {
    // Concurrency hint 1: each context is run by exactly one thread, so Asio may skip its locks.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // A socket object makes the context's reactor, with the descriptors it holds (epoll, eventfd,
    // timerfd), here rather than with the context's first connection, when a shortage of
    // descriptors would make the accept loop throw.
    asio::ip::tcp::socket reactorMaker(*contexts_.back());
  }
}

IoPool::~IoPool() { Stop(); }

asio::io_context& IoPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoPool::Start() {
  if (!threads_.empty()) return;
  for (auto& context : contexts_) {
    context->restart();
    guards_.push_back(asio::make_work_guard(*context));
    threads_.emplace_back([ctx = context.get()] { Run(*ctx); });
    // Named before Start returns, so that top -H, a profile or a test that counts them finds
    // every one by its name.
    pthread_setname_np(threads_.back().native_handle(), kIoThreadName);
  }
}

void IoPool::Stop() {
  guards_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace netio
