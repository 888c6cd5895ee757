// The one pseudo-random source of every workload: SplitMix64 with a fixed
// seed, so the module program and the peer program draw the same sequence
// and every run of either draws the same one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace bench {

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [0, n): the high half of a 64x32-bit product (n < 2^32).
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(((next() >> 32) * n) >> 32); }

  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t state_;
};

// Fisher-Yates over [first, first + n).
template <class T>
void shuffle(T* first, size_t n, Rng& rng) {
  for (size_t i = n; i > 1; --i) std::swap(first[i - 1], first[rng.below(static_cast<uint32_t>(i))]);
}

}  // namespace bench
