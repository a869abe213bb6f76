// What the relay's counting adds to one backend call (the in-flight gauge up and down, the
// code's counter, the latency histogram, two clock reads), alone and with threads counting at
// once; and a single shared atomic for comparison, which the cells are there to beat.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "metrics/gateway.h"

namespace {

void BM_CountOneCall(benchmark::State& state) {
  for (auto _ : state) {
    metrics::BackendCallsInFlight().Add();
    auto started = std::chrono::steady_clock::now();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    metrics::BackendCallDuration().Observe(took.count());
    metrics::BackendCalls(0).Add();
    metrics::BackendCallsInFlight().Sub();
  }
}
BENCHMARK(BM_CountOneCall)->ThreadRange(1, 8)->UseRealTime();

std::atomic<uint64_t> shared{0};

void BM_SharedAtomic(benchmark::State& state) {
  for (auto _ : state) shared.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_SharedAtomic)->ThreadRange(1, 8)->UseRealTime();

void BM_CellCounter(benchmark::State& state) {
  metrics::Counter& counter = metrics::PoolClientsCreated();
  for (auto _ : state) counter.Add();
}
BENCHMARK(BM_CellCounter)->ThreadRange(1, 8)->UseRealTime();

void BM_Render(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Render());
}
BENCHMARK(BM_Render);

}  // namespace

BENCHMARK_MAIN();
