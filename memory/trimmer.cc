#include "memory/trimmer.h"

#include <utility>

#include "memory/fall_watch.h"

namespace memory {

Trimmer::Trimmer(TrimmerOptions options)
    : options_(std::move(options)), thread_([this] { run(); }) {}

Trimmer::~Trimmer() { Stop(); }

void Trimmer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Trimmer::run() {
  FallWatch watch;
  std::unique_lock<std::mutex> lock(mu_);
  while (!wake_.wait_for(lock, options_.Interval, [this] { return stopping_; })) {
    // Neither the count nor the return needs the lock, and Stop should not wait behind them.
    lock.unlock();
    const size_t clients = options_.Clients();
    const size_t high = watch.High();
    if (watch.Look(clients)) options_.Return(high, clients);
    lock.lock();
  }
}

}  // namespace memory
