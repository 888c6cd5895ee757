// The capacity rules of dynamic arrays: how many elements an array's block is
// made for at creation, after a growth past its capacity and after a shrink,
// and the limits that keep the block within what the allocator can hand out.
//
// Pure arithmetic. Every count, capacity and step is an int64_t, so no
// product or sum of two 32-bit words can wrap; the percentage rule is
// evaluated in IEEE double exactly as written (see percentagePass).
#pragma once

#include <cstdint>
#include <optional>

namespace qdmm::arrays {

// Bytes of the ArrayHeader in front of the first element.
inline constexpr int64_t kHeaderBytes = 24;
// The largest block an array asks for: capacity * element size + header,
// rounded up to a multiple of 8.
inline constexpr int64_t kBlockSizeLimit = 0x7FFFFFE7;
// A capacity over the block-size limit becomes floor(this / element size).
inline constexpr int64_t kCappedElementBytes = 0x7FFFFFCF;
// ARGROW keeps count + step within floor(this / element size).
inline constexpr int64_t kStepElementBytes = 0x7FFFFFCB;
// A capacity computed above this is cut to it before the block-size limit.
inline constexpr int64_t kCapacityCeiling = 0x7FFFFFFF;

// The block request for capacity elements: capacity * elementSize + header.
inline int64_t blockBytes(int64_t capacity, int32_t elementSize) {
  return capacity * elementSize + kHeaderBytes;
}

// Capacity of a new array of count elements: a positive growth is a step
// (at least one step, else count rounded up to steps); otherwise count, but
// at least 1. The block-size limit is not applied here.
int64_t creationCapacity(int64_t count, int32_t growth);

// The block-size limit: a capacity whose block, rounded up to 8, exceeds
// kBlockSizeLimit becomes floor(kCappedElementBytes / elementSize); any other
// capacity stays. elementSize > 0.
int64_t limitToBlockSize(int64_t capacity, int32_t elementSize);

// One pass of the percentage rule for growth < 0, p = -growth:
// ceil((capacity * (100 + p)) * 0.01), the product formed in double, then
// multiplied by the double nearest 0.01, rounded up only when it has a
// fractional part. Kept in double: the result may exceed any 64-bit count.
double percentagePass(double capacity, int32_t growth);

// The capacity for newCount elements after a growth past capacity, under
// the growth word (< 0 percentage, > 0 step, 0 no step), cut to
// kCapacityCeiling and then to the block-size limit. The caller compares the
// result with newCount: a smaller capacity is an overflow.
int64_t grownCapacity(int64_t capacity, int64_t newCount, int32_t growth, int32_t elementSize);

// ARGROW's adapted step for a growth of n from count under a step
// (growth >= 0): the largest of 2 * growth, (count + n) / 32 and 1, lowered so
// that count + step stays within floor(kStepElementBytes / elementSize).
// A result <= 0 means there is no room for any step: an overflow.
int64_t adaptedStep(int64_t count, int64_t n, int32_t growth, int32_t elementSize);

// The capacity ARSHRINK moves to for count elements left, or none when the
// array keeps its capacity.
std::optional<int64_t> shrunkCapacity(int64_t count, int64_t capacity, int32_t growth);

}  // namespace qdmm::arrays
