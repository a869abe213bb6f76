// The sets of several backend addresses, taken in turn. Internal to backend/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace backend {

struct ConnectionSet;
struct SharedChannel;

// One per NewDialer, shared by every connection it makes, so the turn goes round across all
// calls, not per connection.
struct AddressRing {
  std::vector<std::shared_ptr<ConnectionSet>> sets;  // fixed once made
  std::atomic<uint64_t> turn{0};

  // The channel for a call on the next connected address, counted in flight.
  std::shared_ptr<SharedChannel> Pick();
  size_t NextTurn() { return turn.fetch_add(1, std::memory_order_relaxed) % sets.size(); }
};

}  // namespace backend
