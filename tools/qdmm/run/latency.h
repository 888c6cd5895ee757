// A latency histogram for one operation: log-linear buckets (32 per power of
// two above 64 ns, exact below), so percentiles are within about 3 % of the
// true value at a fixed size, whatever the number of samples. One per thread;
// merged after the threads have ended.
#pragma once

#include <array>
#include <cstdint>

namespace qdmm::tool {

class LatencyHistogram {
 public:
  void add(uint64_t nanoseconds);
  void merge(const LatencyHistogram& other);

  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  // The smallest recorded value v such that at least fraction q of the
  // samples are <= v (as the upper edge of v's bucket); 0 without samples.
  uint64_t percentile(double q) const;

 private:
  static constexpr unsigned kSubBits = 5;                       // 32 buckets per octave
  static constexpr unsigned kLinear = 2u << kSubBits;           // values below 64 exactly
  static constexpr unsigned kBuckets = kLinear + (64 - kSubBits - 1) * (1u << kSubBits);

  static unsigned bucketOf(uint64_t v);
  static uint64_t upperEdge(unsigned bucket);

  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

}  // namespace qdmm::tool
