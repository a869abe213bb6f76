// The closed-loop report shared by ws_load and grpc_load: one JSON line on stdout for the runner,
// one line for people on stderr.
#pragma once

#include <cstdint>
#include <string>

#include "bench/load/latency_histogram.h"
#include "bench/load/process_stats.h"

namespace bench {

struct LoadReport {
  std::string tool;
  int connections = 0;
  int threads = 0;
  double seconds = 0;  // length of the timed window
  uint64_t errors = 0;
  LatencyHistogram latency;  // one value per reply received inside the window
  ProcessCost self;          // this process (every thread), over the window
  ProcessCost watched;       // the watched process over the window; < 0 when none
};

void PrintReport(const LoadReport& report);

}  // namespace bench
