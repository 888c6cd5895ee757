// The resident set of this process, the footprint measure that applies to
// every allocator alike: pages the process has touched and not given back.
#pragma once

#include <algorithm>
#include <cstdint>

namespace bench {

// Resident bytes now, from /proc/self/statm (its second field, in pages).
// 0 when the file cannot be read.
uint64_t residentBytes();

// The growth of the resident set over a run: the base when the run starts,
// the largest value sampled during it.
class ResidentGrowth {
 public:
  void start() { base_ = peak_ = residentBytes(); }
  void sample() { peak_ = std::max(peak_, residentBytes()); }
  uint64_t growth() const { return peak_ - base_; }

 private:
  uint64_t base_ = 0;
  uint64_t peak_ = 0;
};

}  // namespace bench
