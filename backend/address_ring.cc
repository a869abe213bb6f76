#include "backend/address_ring.h"

#include "backend/connection_set.h"
#include "backend/shared_channel.h"

namespace backend {
namespace {

// Whether the address's first channel is connected; starts connecting it when it is idle (after
// a broken connection gRPC waits for a call before it reconnects). Slot 0 is never replaced, so
// it is read without the set's lock.
bool Connected(ConnectionSet& set) {
  return set.slots[0]->channel->GetState(true) == GRPC_CHANNEL_READY;
}

// Whether the address can take the call. An address that cannot keeps only its first channel:
// an extra one would still be waiting out its reconnect backoff when the backend is back, and
// fail the calls that landed on it.
bool Usable(ConnectionSet& set) {
  if (Connected(set)) return true;
  set.Trim(SteadyNanos(), 0);
  return false;
}

}  // namespace

// A skipped address uses up its turn, so the calls spread evenly over the connected ones.
std::shared_ptr<SharedChannel> AddressRing::Pick() {
  size_t first = NextTurn();
  if (Usable(*sets[first])) return sets[first]->Pick();
  for (size_t tried = 1; tried < sets.size(); ++tried) {
    size_t index = NextTurn();
    if (Usable(*sets[index])) return sets[index]->Pick();
  }
  return sets[first]->Pick();
}

}  // namespace backend
