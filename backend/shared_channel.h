// The set of multiplexed channels per backend address behind every backend connection to it.
// Internal to backend/; exposed for tests and benchmarks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "backend/client.h"

namespace backend {

struct ConnectionSet;

// The live set of up to `connections` channels to `address`, each secured as `security` says,
// opened with its first channel when there is none.
std::shared_ptr<ConnectionSet> AcquireConnectionSet(const std::string& address, int connections,
                                                    const ChannelSecurity& security = {});

// The number of live sets (one per address, limit and security).
size_t LiveChannelCount();

}  // namespace backend
