// The set of multiplexed channels per backend address behind every backend connection to it,
// and the one trimmer that closes the channels a set no longer needs. Internal to backend/;
// exposed for tests and benchmarks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/channel_security.h"

namespace backend {

struct SharedChannel;

// The channels of one address and limit. Slot 0 is open for the set's whole life; a slot
// above it is empty until calls overlap and again once its channel has been idle a while.
struct ConnectionSet {
  std::string key;
  std::string address;
  ChannelSecurity security;
  std::mutex mu;                                      // guards slots
  std::vector<std::shared_ptr<SharedChannel>> slots;  // sized to the limit at once

  ~ConnectionSet();
  // The channel for a call, counted in flight; a new one when every open one is busy.
  std::shared_ptr<SharedChannel> Pick();
  // Empties the slots above 0 whose channel has had no call for `idleNanos`.
  void Trim(int64_t now, int64_t idleNanos);
  // The slots that hold a channel.
  size_t OpenChannels();
};

// The live set of up to `connections` channels to `address`, each secured as `security` says,
// opened with its first channel when there is none.
std::shared_ptr<ConnectionSet> AcquireConnectionSet(const std::string& address, int connections,
                                                    const ChannelSecurity& security = {});

// The number of live sets (one per address, limit and security).
size_t LiveChannelCount();

// When the trimmer closes a channel beyond the first of a set.
struct TrimTimings {
  // How often it looks.
  std::chrono::milliseconds Every{250};
  // How long such a channel may go without a call.
  std::chrono::milliseconds Idle{1000};
};

// Process-wide, from the trimmer's next look on; for tests, which need not wait out a second.
void SetTrimTimings(const TrimTimings& timings);

}  // namespace backend
