// The one multiplexed channel per backend address behind every backend connection to it.
// Internal to backend/; exposed for tests and benchmarks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "backend/client.h"

namespace backend {

struct SharedChannel;

// The live channel to `address` with `security`, opened when there is none.
std::shared_ptr<SharedChannel> AcquireChannel(const std::string& address,
                                              const ChannelSecurity& security = {});

// The number of addresses that have a live channel.
size_t LiveChannelCount();

}  // namespace backend
