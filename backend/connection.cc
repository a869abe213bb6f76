/*
 * Gives calls their channel from a handle that holds either one address's set or a ring of
 * several, and reports whether the handle's first channel is ready. Dial makes handles on a set;
 * the creator from NewDialer makes them on a set for one address and on a shared ring for more.
 * Closing empties both pointers under the handle's mutex, so later lookups return null.
 */
#include "backend/connection.h"

#include <utility>

#include "backend/address_ring.h"
#include "backend/connection_set.h"
#include "backend/shared_channel.h"

namespace backend {

Connection::Connection(std::shared_ptr<ConnectionSet> set) : set_(std::move(set)) {}

Connection::Connection(std::shared_ptr<AddressRing> ring) : ring_(std::move(ring)) {}

errors::Error Connection::Close() {
  // Declared outside the locked block, so that if these are the last references, the set's
  // destructor, which takes the registry's lock, runs after mu_ is released.
  std::shared_ptr<ConnectionSet> released;
  std::shared_ptr<AddressRing> releasedRing;
  {
    std::lock_guard lock(mu_);
    if (!set_ && !ring_) return errors::New("grpc: the client connection is closing");
    released = std::move(set_);
    releasedRing = std::move(ring_);
  }
  return {};
}

std::shared_ptr<SharedChannel> Connection::Channel() {
  std::lock_guard lock(mu_);
  if (ring_) return ring_->Pick();
  if (!set_) return nullptr;
  return set_->Pick();
}

std::shared_ptr<SharedChannel> Connection::FirstChannel() {
  std::lock_guard lock(mu_);
  // Slot 0 is filled before a set is shared and is neither replaced by Pick nor emptied by Trim,
  // so it is read without the set's own mutex. NewDialer refuses an empty list, so a ring has a
  // front.
  if (ring_) return ring_->sets.front()->slots[0];
  if (!set_) return nullptr;
  return set_->slots[0];
}

errors::Result<ConnectionPtr> Dial(const std::string& address, int connections,
                                   const ChannelSecurity& security) {
  if (address.empty()) return {nullptr, errors::New("backend address is empty")};
  return {std::make_shared<Connection>(AcquireConnectionSet(address, connections, security)), {}};
}

errors::Result<pool::grpc::ConnectionCreator<Connection>> NewDialer(
    std::vector<std::string> addresses, int connections, const ChannelSecurity& security) {
  if (addresses.empty()) return {nullptr, errors::New("no backend address")};
  // Every address is checked before a set is acquired, so a bad list opens no channel.
  for (const std::string& address : addresses) {
    if (address.empty()) return {nullptr, errors::New("backend address is empty")};
  }
  if (addresses.size() == 1) {
    std::string address = std::move(addresses.front());
    // The creator keeps only the address and settings, not the set: once the last connection
    // closes, the next one opens a new set.
    return {[address, connections, security] { return Dial(address, connections, security); }, {}};
  }
  auto ring = std::make_shared<AddressRing>();
  for (const std::string& address : addresses) {
    ring->sets.push_back(AcquireConnectionSet(address, connections, security));
  }
  return {[ring]() -> errors::Result<ConnectionPtr> {
            return {std::make_shared<Connection>(ring), {}};
          },
          {}};
}

bool WatchConnection(const ConnectionPtr& connection, bool ready, std::chrono::milliseconds wait) {
  std::shared_ptr<SharedChannel> channel = connection ? connection->FirstChannel() : nullptr;
  if (!channel) return false;
  // Waiting for a change also drives the connecting, which no call may be doing now.
  auto deadline = std::chrono::system_clock::now() + wait;
  grpc_connectivity_state state = channel->channel->GetState(true);
  // Waiting for ready, IDLE and CONNECTING each go round again and READY ends the loop. The
  // deadline is absolute, so several state changes share one `wait`; when it passes, the last
  // state read decides the result.
  while ((state == GRPC_CHANNEL_READY) == ready &&
         channel->channel->WaitForStateChange(state, deadline)) {
    state = channel->channel->GetState(true);
  }
  return state == GRPC_CHANNEL_READY;
}

bool ConnectionReady(const ConnectionPtr& connection) {
  std::shared_ptr<SharedChannel> channel = connection ? connection->FirstChannel() : nullptr;
  return channel && channel->channel->GetState(false) == GRPC_CHANNEL_READY;
}

}  // namespace backend
