// The closed-loop report shared by ws_load and grpc_load: one JSON line on stdout for the runner,
// one line for people on stderr.
#pragma once

#include <cstdint>
#include <string>

#include "bench/load/latency_histogram.h"

namespace bench {

struct LoadReport {
  std::string tool;
  int connections = 0;
  int threads = 0;
  double seconds = 0;  // length of the timed window
  uint64_t errors = 0;
  LatencyHistogram latency;             // one value per reply received inside the window
  double selfCpuSeconds = 0;            // this process, over the window
  double watchedCpuSeconds = -1;        // the watched process over the window; < 0 when none
  int64_t selfContextSwitches = -1;     // of every thread of this process, over the window
  int64_t watchedContextSwitches = -1;  // of every thread of the watched process; < 0 when none
};

void PrintReport(const LoadReport& report);

}  // namespace bench
