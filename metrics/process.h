// The standard figures of the running process, read from /proc each time they are rendered.
#pragma once

#include "metrics/registry.h"

namespace metrics {

// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_resident_memory_bytes and process_start_time_seconds.
void AddProcessFamilies(Registry& registry);

}  // namespace metrics
