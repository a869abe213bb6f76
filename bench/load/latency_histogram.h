// Latency histogram with log-linear buckets: every power of two of nanoseconds is split into
// kSubBuckets equal parts, so a recorded value is known to within 1/kSubBuckets (about 1.6 %)
// from 1 ns to about 18 minutes, in constant memory and with O(1) recording.
#pragma once

#include <array>
#include <cstdint>

namespace bench {

class LatencyHistogram {
 public:
  static constexpr int kSubBits = 6;
  static constexpr int kSubBuckets = 1 << kSubBits;
  static constexpr int kMaxExponent = 40;
  static constexpr int kBuckets = (kMaxExponent - kSubBits + 2) * kSubBuckets;

  void Record(uint64_t nanos);
  void Merge(const LatencyHistogram& other);

  uint64_t Count() const { return count_; }
  uint64_t MaxNanos() const { return max_; }
  double MeanNanos() const { return count_ ? static_cast<double>(sum_) / count_ : 0; }
  // The smallest bucket bound below which at least `quantile` (0..1] of the values lie, capped by
  // the largest value recorded; 0 when nothing was recorded.
  uint64_t QuantileNanos(double quantile) const;

  // Bucket of a value and the largest value that bucket holds; exposed for checking the layout.
  static int BucketOf(uint64_t nanos);
  static uint64_t UpperBound(int bucket);

 private:
  std::array<uint64_t, kBuckets> counts_{};
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint64_t max_ = 0;
};

}  // namespace bench
