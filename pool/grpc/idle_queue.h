// The pool's idle clients: first in, first out, at most a capacity. Behind pool::grpc::New.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pool::grpc {

// Taking and offering are short critical sections that never wait for a client to come or for
// room to appear.
template <class Client>
class idleQueue {
 public:
  using ClientPtr = std::shared_ptr<Client>;

  explicit idleQueue(size_t capacity) : capacity_(capacity) {}

  std::optional<ClientPtr> TryTake() {
    std::lock_guard lock(mu_);
    if (detached_ || clients_.empty()) return std::nullopt;
    ClientPtr c = std::move(clients_.front());
    clients_.pop_front();
    return c;
  }

  // False when the queue is full or detached; the client then stays with the caller.
  bool TryOffer(ClientPtr& client) {
    std::lock_guard lock(mu_);
    if (detached_ || clients_.size() >= capacity_) return false;
    clients_.push_back(std::move(client));
    return true;
  }

  // Empties the queue, oldest first, and makes it absent for good; nullopt if it already was.
  std::optional<std::vector<ClientPtr>> Detach() {
    std::lock_guard lock(mu_);
    if (detached_) return std::nullopt;
    detached_ = true;
    std::vector<ClientPtr> idle(std::make_move_iterator(clients_.begin()),
                                std::make_move_iterator(clients_.end()));
    clients_.clear();
    return idle;
  }

  int64_t Capacity() {
    std::lock_guard lock(mu_);
    return detached_ ? 0 : static_cast<int64_t>(capacity_);
  }
  int64_t Size() {
    std::lock_guard lock(mu_);
    return detached_ ? 0 : static_cast<int64_t>(clients_.size());
  }

 private:
  std::mutex mu_;
  const size_t capacity_;
  std::deque<ClientPtr> clients_;
  bool detached_ = false;
};

}  // namespace pool::grpc
