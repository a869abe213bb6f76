// The values a module counts with: counters, gauges and histograms whose updates are relaxed
// atomic adds on a cell of the calling thread's own, summed only when read. No update takes a
// lock or allocates, and threads on different cells never share a cache line.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace metrics {

inline constexpr size_t kCells = 8;

// The calling thread's cell, 0 to kCells - 1; threads take cells in turn as they first count.
size_t ThisThreadCell();

namespace detail {
struct alignas(64) Cell {
  std::atomic<uint64_t> value{0};
};
struct alignas(64) DoubleCell {
  std::atomic<double> value{0};
};
// A cache line of counts.
struct alignas(64) Line {
  std::atomic<uint64_t> slots[8] = {};
};
}  // namespace detail

// A count that only grows. Safe from any thread.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Add(uint64_t n = 1) {
    cells_[ThisThreadCell()].value.fetch_add(n, std::memory_order_relaxed);
  }
  // The sum of every thread's adds so far.
  uint64_t Value() const;

 private:
  std::array<detail::Cell, kCells> cells_;
};

// A level that goes up and down. Safe from any thread; a thread may take down what another put
// up (the cells wrap, their sum does not).
class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Add(int64_t n = 1) {
    cells_[ThisThreadCell()].value.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  void Sub(int64_t n = 1) { Add(-n); }
  int64_t Value() const;

 private:
  std::array<detail::Cell, kCells> cells_;
};

// Observations counted into buckets with fixed upper bounds, with their count and sum.
// Observe is safe from any thread. A reader may see the count and the buckets of a moment apart.
class Histogram {
 public:
  // `bounds` ascending; an implicit last bucket takes everything above them.
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // per bound, then the total count
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  std::atomic<uint64_t>& bucket(size_t cell, size_t index) const {
    return lines_[cell * linesPerCell_ + index / 8].slots[index % 8];
  }

  const std::vector<double> bounds_;
  const size_t linesPerCell_;
  // Each cell's buckets on lines of their own.
  std::unique_ptr<detail::Line[]> lines_;
  std::array<detail::DoubleCell, kCells> sums_;
};

}  // namespace metrics
