#include "arrays/capacity.h"

#include <algorithm>
#include <cmath>

namespace qdmm::arrays {

namespace {

int64_t roundUpToSteps(int64_t count, int64_t step) { return (count + step - 1) / step * step; }

int64_t roundUpTo8(int64_t bytes) { return (bytes + 7) & ~int64_t{7}; }

}  // namespace

int64_t creationCapacity(int64_t count, int32_t growth) {
  if (growth > 0) return count <= growth ? growth : roundUpToSteps(count, growth);
  return std::max<int64_t>(count, 1);
}

int64_t limitToBlockSize(int64_t capacity, int32_t elementSize) {
  // A capacity above kCapacityCeiling needs more than kBlockSizeLimit bytes
  // for any element size; testing it first keeps the product below 2^62.
  if (capacity > kCapacityCeiling ||
      roundUpTo8(blockBytes(capacity, elementSize)) > kBlockSizeLimit) {
    // Taken as it stands, also in the few cases (element sizes below 8, a
    // block just over the limit by its rounding) where it lies a little above
    // the capacity asked for: its unrounded block never exceeds the limit.
    return kCappedElementBytes / elementSize;
  }
  return capacity;
}

double percentagePass(double capacity, int32_t growth) {
  const int64_t percent = -int64_t{growth};  // -INT32_MIN fits
  const double product = capacity * static_cast<double>(100 + percent);
  return std::ceil(product * 0.01);
}

int64_t grownCapacity(int64_t capacity, int64_t newCount, int32_t growth, int32_t elementSize) {
  int64_t grown;
  if (growth < 0) {
    // The percentage rule makes no progress from 0, which only a copy of an
    // empty array has: such a copy counts as holding 1 before the first pass.
    // From 1 on, every pass adds at least one element (p >= 1).
    double c = capacity > 0 ? static_cast<double>(capacity) : 1.0;
    const auto wanted = static_cast<double>(newCount);
    // Beyond the ceiling the result is cut anyway; stopping there also keeps
    // the conversion below in range.
    do {
      c = percentagePass(c, growth);
    } while (c < wanted && c <= static_cast<double>(kCapacityCeiling));
    grown = c > static_cast<double>(kCapacityCeiling) ? kCapacityCeiling : static_cast<int64_t>(c);
  } else {
    // A growth word of 0 (no step given yet) grows by a step of 1: the block
    // is made for exactly newCount elements, and the word stays 0 until
    // ARGROW computes a step.
    const int64_t step = growth > 0 ? growth : 1;
    grown = std::min(roundUpToSteps(newCount, step), kCapacityCeiling);
  }
  return limitToBlockSize(grown, elementSize);
}

int64_t adaptedStep(int64_t count, int64_t n, int32_t growth, int32_t elementSize) {
  int64_t step = std::max({2 * int64_t{growth}, (count + n) / 32, int64_t{1}});
  const int64_t bound = kStepElementBytes / elementSize;
  if (count + step > bound) step = bound - count;
  return step;
}

std::optional<int64_t> shrunkCapacity(int64_t count, int64_t capacity, int32_t growth) {
  if (growth < 0) {
    // Shrink only when the array holds more than one pass of the growth rule
    // above the smallest capacity the rule gives for count.
    const double t = percentagePass(static_cast<double>(count), growth);
    const double u = percentagePass(t, growth);
    if (t > 0 && static_cast<double>(capacity) > u) return static_cast<int64_t>(t);
    return std::nullopt;
  }
  if (growth > 0) {
    const int64_t step = growth;
    if (capacity - count >= 2 * step) return count - count % step + 2 * step;
    return std::nullopt;
  }
  // A growth word of 0 gives no step to measure spare room by: the array
  // keeps its capacity.
  return std::nullopt;
}

}  // namespace qdmm::arrays
