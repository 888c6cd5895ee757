// Request sizes of the workloads, drawn from fixed seeds so that every
// allocator sees the same sequence.
#pragma once

#include <cstdint>
#include <vector>

#include "workload/rng.h"

namespace bench {

// n sizes uniform in [lo, hi].
inline std::vector<uint32_t> uniformSizes(size_t n, uint32_t lo, uint32_t hi, uint64_t seed) {
  Rng rng(seed);
  std::vector<uint32_t> sizes(n);
  for (uint32_t& s : sizes) s = lo + rng.below(hi - lo + 1);
  return sizes;
}

// A power law over [lo, hi]: the density falls as size^-2, so that
// P(size >= s) is about lo / s. For [16, 8192] half the requests are 32 bytes
// or less, one in a hundred is above 1,600 bytes, and the mean is about 100
// bytes, the shape of the small-object heaps of real programs. Drawing is one
// table read: the table holds the distribution's quantiles at 65,536 evenly
// spaced points, so a uniform index yields the distribution exactly to that
// resolution, and no floating point runs in a timed loop.
class PowerLawSizes {
 public:
  PowerLawSizes(uint32_t lo, uint32_t hi) : table_(kEntries) {
    const double a = 1.0 / lo;
    const double b = 1.0 / hi;
    for (uint32_t i = 0; i < kEntries; ++i) {
      const double u = (i + 0.5) / kEntries;
      table_[i] = static_cast<uint32_t>(1.0 / (a - u * (a - b)));
    }
  }
  uint32_t draw(Rng& rng) const { return table_[rng.next() & (kEntries - 1)]; }

 private:
  static constexpr uint32_t kEntries = 1u << 16;
  std::vector<uint32_t> table_;
};

}  // namespace bench
