// The one multiplexed channel per backend address behind every backend connection to it.
// Internal to backend/; exposed for tests and benchmarks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace backend {

struct SharedChannel;

// The live channel to `address`, opened when there is none.
std::shared_ptr<SharedChannel> AcquireChannel(const std::string& address);

// The number of addresses that have a live channel.
size_t LiveChannelCount();

}  // namespace backend
