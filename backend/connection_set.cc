// One channel caps the calls per second (gRPC serialises the work of one HTTP/2 connection on
// each side), so a set opens another only while all of its channels have calls in flight, up to
// its limit, and each call goes to the least busy one (the first of equals), so sequential calls
// stay on the first channel. Channels beyond the first are closed again after a second without
// calls (TrimTimings). Every channel of a set is secured alike, and a set's registry entry includes
// its security, so plain and secured handles never share a channel.
#include "backend/connection_set.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>
#include <utility>

#include "backend/shared_channel.h"

namespace backend {
namespace {

// Address, limit and security to its live set. Entries are weak: the set lives while a connection
// holds it (a call in flight holds only its own channel), and its destructor removes its entry.
struct channelRegistry {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<ConnectionSet>> channels;
};

channelRegistry& Registry() {
  static auto* registry = new channelRegistry;  // never destroyed: channels may outlive main
  return *registry;
}

std::atomic<int64_t> trimEveryMillis{TrimTimings().Every.count()};
std::atomic<int64_t> trimIdleNanos{
    std::chrono::duration_cast<std::chrono::nanoseconds>(TrimTimings().Idle).count()};

// One thread for the process, started when a set first opens a second channel: closes extra
// channels that have gone idle. A channel with calls in flight lives on in its calls.
void StartTrimmer() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(trimEveryMillis.load(std::memory_order_relaxed)));
        std::vector<std::shared_ptr<ConnectionSet>> live;
        {
          channelRegistry& registry = Registry();
          std::lock_guard lock(registry.mu);
          for (auto& [key, weak] : registry.channels) {
            if (auto set = weak.lock()) live.push_back(std::move(set));
          }
        }
        int64_t now = SteadyNanos();
        int64_t idleNanos = trimIdleNanos.load(std::memory_order_relaxed);
        for (auto& set : live) set->Trim(now, idleNanos);
      }
    }).detach();
  });
}

// The limit follows the address; a secured set is an entry of its own: its settings,
// NUL-separated, follow them.
std::string ConnectionSetKey(const std::string& address, size_t limit,
                             const ChannelSecurity& security) {
  std::string key = address + "#" + std::to_string(limit);
  if (!security.UsesTLS()) return key;
  for (const std::string* part : {&security.RootCertificates, &security.CertificateChain,
                                  &security.PrivateKey, &security.ServerName}) {
    key += '\0';
    key += *part;
  }
  return key;
}

}  // namespace

ConnectionSet::~ConnectionSet() {
  channelRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  auto it = registry.channels.find(key);
  if (it != registry.channels.end() && it->second.expired()) registry.channels.erase(it);
}

std::shared_ptr<SharedChannel> ConnectionSet::Pick() {
  std::lock_guard lock(mu);
  size_t best = 0, empty = slots.size();
  int bestLoad = -1;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) {
      if (empty == slots.size()) empty = i;
      continue;
    }
    int load = slots[i]->inFlight.load(std::memory_order_relaxed);
    if (bestLoad < 0 || load < bestLoad) {
      best = i;
      bestLoad = load;
      if (load == 0) break;
    }
  }
  if (bestLoad > 0 && empty < slots.size()) {
    slots[empty] = OpenSharedChannel(address, security, static_cast<int>(empty));
    best = empty;
    StartTrimmer();
  }
  slots[best]->inFlight.fetch_add(1, std::memory_order_relaxed);
  return slots[best];
}

void ConnectionSet::Trim(int64_t now, int64_t idleNanos) {
  std::vector<std::shared_ptr<SharedChannel>> closed;  // released after the lock
  std::lock_guard lock(mu);
  for (size_t i = 1; i < slots.size(); ++i) {
    if (slots[i] && slots[i]->inFlight.load(std::memory_order_relaxed) == 0 &&
        now - slots[i]->lastDone.load(std::memory_order_relaxed) >= idleNanos) {
      closed.push_back(std::move(slots[i]));
    }
  }
}

size_t ConnectionSet::OpenChannels() {
  std::lock_guard lock(mu);
  return static_cast<size_t>(
      std::count_if(slots.begin(), slots.end(), [](const auto& slot) { return slot != nullptr; }));
}

std::shared_ptr<ConnectionSet> AcquireConnectionSet(const std::string& address, int connections,
                                                    const ChannelSecurity& security) {
  size_t limit = static_cast<size_t>(std::max(connections, 1));
  std::string key = ConnectionSetKey(address, limit, security);
  channelRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  std::weak_ptr<ConnectionSet>& slot = registry.channels[key];
  if (auto live = slot.lock()) return live;
  auto fresh = std::make_shared<ConnectionSet>();
  fresh->key = key;
  fresh->address = address;
  fresh->security = security;
  fresh->slots.resize(limit);
  fresh->slots[0] = OpenSharedChannel(address, security, 0);
  slot = fresh;
  return fresh;
}

size_t LiveChannelCount() {
  channelRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  return registry.channels.size();
}

void SetTrimTimings(const TrimTimings& timings) {
  trimEveryMillis.store(timings.Every.count(), std::memory_order_relaxed);
  trimIdleNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(timings.Idle).count(),
                      std::memory_order_relaxed);
}

}  // namespace backend
