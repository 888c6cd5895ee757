/*
 * Counts values in log-linear buckets and finds a percentile by summing the counts up to a rank.
 * bucketOf and upperEdge must change together.
 */
#include "latency.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace qdmm::tool {

unsigned LatencyHistogram::bucketOf(uint64_t v) {
  if (v < kLinear) return static_cast<unsigned>(v);
  // v has its top bit at e >= kSubBits + 1; keep the kSubBits bits below it.
  const unsigned e = 63u - static_cast<unsigned>(std::countl_zero(v));
  const unsigned sub = static_cast<unsigned>(v >> (e - kSubBits)) & ((1u << kSubBits) - 1);
  // For v = 100, e is 6 and sub is 50 & 31 = 18, so the bucket is 64 + 0 + 18 = 82.
  return kLinear + (e - kSubBits - 1) * (1u << kSubBits) + sub;
}

uint64_t LatencyHistogram::upperEdge(unsigned bucket) {
  if (bucket < kLinear) return bucket;
  const unsigned k = bucket - kLinear;
  const unsigned e = k / (1u << kSubBits) + kSubBits + 1;
  const uint64_t sub = k % (1u << kSubBits);
  const uint64_t low = (uint64_t{1} << e) | (sub << (e - kSubBits));
  // Bucket 82 gives e = 6, sub = 18 and low = 100, so its edge is 101.
  return low + (uint64_t{1} << (e - kSubBits)) - 1;
}

void LatencyHistogram::add(uint64_t ns) {
  ++buckets_[bucketOf(ns)];
  ++count_;
  max_ = std::max(max_, ns);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  for (unsigned i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

uint64_t LatencyHistogram::percentile(double q) const {
  if (count_ == 0) return 0;
  const auto rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
  uint64_t seen = 0;
  for (unsigned i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // A rank of at least 1 skips empty leading buckets when q is 0; max_ caps the edge, so a lone
    // 100 gives 100, not 101.
    if (seen >= std::max<uint64_t>(rank, 1)) return std::min(upperEdge(i), max_);
  }
  return max_;
}

}  // namespace qdmm::tool
