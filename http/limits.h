// Limits a listener puts on its peers, and the admission that counts one open connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace http {

// The zero value limits nothing.
struct Limits {
  // A connection whose request (head and any body) is not complete this long after it was
  // accepted, or after the previous answer on it, is closed without an answer. Zero for none.
  std::chrono::seconds HeaderTimeout{0};
  // While this many connections (served or taken over) are open, a further one is answered 503
  // "too many connections" and closed. Zero for no limit.
  int64_t MaxConnections = 0;
  // For servers none of whose routes takes a body: a request that announces one (a
  // Content-Length above zero, or chunked) is answered 413 as soon as its head is read, and the
  // connection closes without reading the body. False reads bodies up to kMaxBodyBytes.
  bool RefuseBodies = false;
};

// One open connection in its listener's count, for as long as the holder keeps it: it goes
// with the connection when a handler takes it over. Empty when the listener counts nothing.
// Moves only; may be released on any thread.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::shared_ptr<std::atomic<int64_t>> open) : open_(std::move(open)) {}
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    Release();
    open_ = std::move(other.open_);
    return *this;
  }
  ~ConnectionSlot() { Release(); }

  // Leaves the count now; later calls do nothing.
  void Release() {
    if (open_) open_->fetch_sub(1, std::memory_order_relaxed);
    open_.reset();
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> open_;
};

}  // namespace http
