/*
 * Counts values in a fixed array of buckets and finds a quantile by walking that array from the
 * smallest bucket up. UpperBound is the inverse of BucketOf, so the two must change together.
 * Nothing here locks: the load tools record into separate histograms and add them up with Merge
 * afterwards.
 */
#include "bench/load/latency_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace bench {

// Values below kSubBuckets have a bucket each. Above, a value with its highest bit at position e
// falls into group e - kSubBits + 1, whose kSubBuckets buckets each span 2^(e - kSubBits).
int LatencyHistogram::BucketOf(uint64_t nanos) {
  if (nanos < kSubBuckets) return static_cast<int>(nanos);
  int exponent = std::min(63 - std::countl_zero(nanos), kMaxExponent);
  // Values from 2^41 up share the last bucket, which keeps the index inside counts_.
  if (exponent == kMaxExponent && (nanos >> kMaxExponent) > 1) return kBuckets - 1;
  int shift = exponent - kSubBits;
  int sub = static_cast<int>((nanos >> shift) & (kSubBuckets - 1));
  // For 1000 the exponent is 9 and the shift 3; 1000 >> 3 is 125, whose low six bits are 61, so
  // the bucket is 4 * 64 + 61 = 317. UpperBound(317) gives 1007.
  return (shift + 1) * kSubBuckets + sub;
}

uint64_t LatencyHistogram::UpperBound(int bucket) {
  if (bucket < kSubBuckets) return static_cast<uint64_t>(bucket);
  int shift = bucket / kSubBuckets - 1;
  uint64_t sub = static_cast<uint64_t>(bucket % kSubBuckets);
  return ((uint64_t{kSubBuckets} + sub + 1) << shift) - 1;
}

void LatencyHistogram::Record(uint64_t nanos) {
  ++counts_[BucketOf(nanos)];
  ++count_;
  sum_ += nanos;
  max_ = std::max(max_, nanos);
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (int i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
  sum_ += other.sum_;
  max_ = std::max(max_, other.max_);
}

uint64_t LatencyHistogram::QuantileNanos(double quantile) const {
  if (count_ == 0) return 0;
  auto rank = static_cast<uint64_t>(std::ceil(quantile * static_cast<double>(count_)));
  rank = std::clamp<uint64_t>(rank, 1, count_);
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += counts_[i];
    // The cap matters when the bucket is wider than its values: a single value of 1000 reports
    // 1000, not 1007.
    if (seen >= rank) return std::min(UpperBound(i), max_);
  }
  return max_;
}

}  // namespace bench
