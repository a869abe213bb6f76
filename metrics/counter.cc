/*
 * Spreads updates over per-thread cells and adds the cells up on reading. Loads are relaxed and
 * made one after another, so a total read during updates need not match any single moment.
 */
#include "metrics/counter.h"

#include <algorithm>

namespace metrics {

size_t ThisThreadCell() {
  static std::atomic<size_t> next{0};
  // The number is fixed at a thread's first call; the ninth thread wraps round to cell 0 and
  // shares it.
  thread_local const size_t cell = next.fetch_add(1, std::memory_order_relaxed) % kCells;
  return cell;
}

uint64_t Counter::Value() const {
  uint64_t sum = 0;
  for (const detail::Cell& c : cells_) sum += c.value.load(std::memory_order_relaxed);
  return sum;
}

int64_t Gauge::Value() const {
  uint64_t sum = 0;
  for (const detail::Cell& c : cells_) sum += c.value.load(std::memory_order_relaxed);
  return static_cast<int64_t>(sum);
}

// Rounds the buckets up to whole lines of eight: 8 bounds make 9 buckets and take 2 lines. The
// initialisers rely on bounds_ being declared first.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      linesPerCell_((bounds_.size() + 1 + 7) / 8),
      lines_(new detail::Line[kCells * linesPerCell_]) {}

void Histogram::Observe(double value) {
  // A value equal to a bound belongs to that bound's bucket: with bounds 1 and 5, 5 goes to index
  // 1 and 6 to the last, index 2.
  size_t index = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  size_t cell = ThisThreadCell();
  bucket(cell, index).fetch_add(1, std::memory_order_relaxed);
  sums_[cell].value.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  snapshot.bounds = bounds_;
  snapshot.cumulative.assign(bounds_.size() + 1, 0);
  for (size_t cell = 0; cell < kCells; ++cell) {
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      snapshot.cumulative[i] += bucket(cell, i).load(std::memory_order_relaxed);
    }
    snapshot.sum += sums_[cell].value.load(std::memory_order_relaxed);
  }
  // Turns separate counts into running totals, so 2, 3, 1 become 2, 5, 6 and the last entry is the
  // total.
  for (size_t i = 1; i < snapshot.cumulative.size(); ++i) {
    snapshot.cumulative[i] += snapshot.cumulative[i - 1];
  }
  return snapshot;
}

}  // namespace metrics
