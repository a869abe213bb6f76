// The count of open connections of each client address, against one client taking every
// connection the gateway has: a connection from an address that has its limit open is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/exchange.h"

namespace server {

// Counted at connect and disconnect only, under a lock of its own; safe from any thread.
class AddressConnections {
 public:
  // One connection in its address's count until Release (or its destruction), on any thread.
  class Slot {
   public:
    Slot(std::shared_ptr<AddressConnections> owner, std::string address)
        : owner_(std::move(owner)), address_(std::move(address)) {}
    ~Slot() { Release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Leaves the count; later calls do nothing.
    void Release();

   private:
    std::shared_ptr<AddressConnections> owner_;
    std::string address_;
  };
  using SlotPtr = std::shared_ptr<Slot>;

  // `limit` connections at most from one address; above 0.
  static std::shared_ptr<AddressConnections> New(int64_t limit);

  // A slot for one more connection from `address`; null when it has `limit` open already.
  SlotPtr Admit(const std::string& address);

  explicit AddressConnections(int64_t limit) : limit_(limit) {}

 private:
  void leave(const std::string& address);

  const int64_t limit_;
  std::mutex mtx_;
  // Only addresses with a connection open, so the map is as large as the clients are many.
  std::unordered_map<std::string, int64_t> open_;
  std::weak_ptr<AddressConnections> self_;
};

// The answer to a handshake from an address at its limit: 503, Retry-After: 1, and the
// connection closed after it.
void WriteAddressRefusal(http::Response& response, unsigned version);

}  // namespace server
