/*
 * Turns a finished LoadReport into a JSON line and a readable summary. The histogram supplies both
 * the reply count and the latencies, so the rate covers just the replies recorded in it, and
 * errors are shown beside it. Callers merge their separate histograms into the report first.
 */
#include "bench/load/load_report.h"

#include <cstdio>

namespace bench {

namespace {

double Micros(uint64_t nanos) { return static_cast<double>(nanos) / 1000.0; }

}  // namespace

void PrintReport(const LoadReport& r) {
  const auto& h = r.latency;
  // 5000 replies over 5 seconds give 1000; a window of zero length gives 0 instead of a division
  // by zero.
  double rate = r.seconds > 0 ? static_cast<double>(h.Count()) / r.seconds : 0;
  // The tool name is inserted without JSON escaping, so it must hold no quotes or backslashes.
  // Costs that could not be measured appear as -1.
  std::printf(
      "{\"tool\":\"%s\",\"connections\":%d,\"threads\":%d,\"seconds\":%.3f,\"replies\":%llu,"
      "\"rps\":%.1f,\"errors\":%llu,\"mean_us\":%.1f,\"p50_us\":%.1f,\"p90_us\":%.1f,"
      "\"p99_us\":%.1f,\"p999_us\":%.1f,\"max_us\":%.1f,\"self_cpu_s\":%.3f,"
      "\"watched_cpu_s\":%.3f,\"self_ctx_switches\":%lld,\"watched_ctx_switches\":%lld}\n",
      r.tool.c_str(), r.connections, r.threads, r.seconds,
      static_cast<unsigned long long>(h.Count()), rate, static_cast<unsigned long long>(r.errors),
      h.MeanNanos() / 1000.0, Micros(h.QuantileNanos(0.5)), Micros(h.QuantileNanos(0.9)),
      Micros(h.QuantileNanos(0.99)), Micros(h.QuantileNanos(0.999)), Micros(h.MaxNanos()),
      r.self.cpuSeconds, r.watched.cpuSeconds, static_cast<long long>(r.self.contextSwitches),
      static_cast<long long>(r.watched.contextSwitches));
  // Flushed here because grpc_load may leave through std::_Exit right afterwards, which does not
  // promise to write out buffered output.
  std::fflush(stdout);
  std::fprintf(stderr,
               "%s: %d connections, %.0f replies/s, %llu errors, latency us p50 %.1f p90 %.1f "
               "p99 %.1f p99.9 %.1f max %.1f\n",
               r.tool.c_str(), r.connections, rate, static_cast<unsigned long long>(r.errors),
               Micros(h.QuantileNanos(0.5)), Micros(h.QuantileNanos(0.9)),
               Micros(h.QuantileNanos(0.99)), Micros(h.QuantileNanos(0.999)), Micros(h.MaxNanos()));
}

}  // namespace bench
