// The array operations' rules on small arrays: creation capacities, ARGROW's
// step adaptation, the percentage and step rules of AREXTEND and ARSHRINK,
// insertion, deletion, copying and the plain reads.
#include <cstring>
#include <numeric>

#include "array_fixture.h"

namespace arrays_test {
namespace {

using ArrayRulesTest = ArrayTest;

struct CreationCase {
  int32_t elementSize, count, growth;
  int32_t capacity;
};

// A positive growth word rounds the count up to a multiple of the step, and an empty array still
// gets one step. A percentage or 0 leaves no spare room beyond the count.
TEST_F(ArrayRulesTest, CreationMakesTheCapacityOfItsGrowthRule) {
  const CreationCase cases[] = {
      {4, 0, 8, 8},     // empty, step 8: one step
      {4, 12, 5, 15},   // rounded up to steps
      {4, 16, 8, 16},   // already a multiple
      {4, 8, 8, 8},     // count equal to the step
      {4, 0, -50, 1},   // percentage: the count, at least 1
      {4, 7, 0, 7},     // no step: the count
      {12, 3, -10, 3},
      {1, 1, 1000, 1000},
  };
  for (const CreationCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.elementSize << " count " << c.count
                                    << " growth " << c.growth);
    void* data = ar_->ARCREATE(h_, c.elementSize, c.count, c.growth, kZone);
    ASSERT_NE(data, nullptr);
    const QdArrayHeader& a = header(data);
    EXPECT_EQ(a.tag, -1);
    EXPECT_EQ(a.elementSize, c.elementSize);
    EXPECT_EQ(a.count, c.count);
    EXPECT_EQ(a.capacity, c.capacity);
    EXPECT_EQ(a.growth, c.growth);
    // For 12 elements at step 5 the capacity is 15, so the block was requested with 15 * 4 + 24 =
    // 84 bytes.
    EXPECT_EQ(requestedBytes(data), uint32_t(c.capacity * c.elementSize + 24));
    EXPECT_EQ(fs_->FSOTYP(h_, static_cast<std::byte*>(data) - 24), QD_TYPE_ARRAY);
    ar_->ARFREE(h_, &data);
    // ARFREE also clears the caller's variable.
    EXPECT_EQ(data, nullptr);
  }
}

// Of the fill value 0x1AB only 0xAB counts. The 15 bytes read are the five elements of 3 bytes in
// use, not the spare room up to the capacity.
TEST_F(ArrayRulesTest, CreateFillSetsEveryElementToTheLowByte) {
  void* data = ar_->ARCREATEFILL(h_, 3, 5, 4, kZone, 0x1AB);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(header(data).count, 5);
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(bytes[i], 0xAB) << i;
  ar_->ARFREE(h_, &data);
}

TEST_F(ArrayRulesTest, ArrayLivesInTheZoneItWasCreatedIn) {
  for (uint16_t zone : {0, 2, 3, 4}) {
    void* data = ar_->ARCREATE(h_, 4, 2, 2, zone);
    EXPECT_EQ(ar_->ARZONE(h_, &data), zone);
    ar_->ARFREE(h_, &data);
  }
}

// The state right after a growth changed the capacity. Comparing vectors of these needs the
// equality operator, and the stream operator below lets a failed comparison print them.
struct Reallocation {
  int32_t count, capacity, growth;
  bool operator==(const Reallocation&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reallocation& r) {
  return os << "{count " << r.count << ", capacity " << r.capacity << ", growth " << r.growth << "}";
}

// The first eight elements fit the capacity made at creation. The ninth doubles the step to 16,
// and 9 rounded up to steps of 16 gives capacity 16; the 17th and 33rd do the same with 32 and 64.
TEST_F(ArrayRulesTest, GrowingOneAtATimeDoublesTheStepAtEachReallocation) {
  void* data = ar_->ARCREATE(h_, 4, 0, 8, kZone);
  std::vector<Reallocation> seen;
  for (int32_t i = 0; i < 64; ++i) {
    // Taken before the call, so that a change shows that this very element caused the
    // reallocation.
    const int32_t before = header(data).capacity;
    auto* slot = static_cast<int32_t*>(ar_->ARGROW(h_, &data, 1));
    ASSERT_EQ(slot, ar_->ARELEMENT(h_, &data, i));
    *slot = i * 7;
    if (header(data).capacity != before) seen.push_back({i + 1, header(data).capacity, header(data).growth});
  }
  EXPECT_EQ(seen, (std::vector<Reallocation>{{9, 16, 16}, {17, 32, 32}, {33, 64, 64}}));
  std::vector<int32_t> expected(64);
  for (int32_t i = 0; i < 64; ++i) expected[size_t(i)] = i * 7;
  EXPECT_EQ(int32s(&data), expected);
  EXPECT_EQ(requestedBytes(data), 64u * 4 + 24);
  ar_->ARFREE(h_, &data);
}

// Doubling the step of 1 would give only 2. The new count 3300 divided by 32 gives 103, the
// larger, and 3300 rounded up to steps of 103 is 33 * 103 = 3399.
TEST_F(ArrayRulesTest, GrowStepIsAtLeastAThirtySecondOfTheNewCount) {
  void* data = ar_->ARCREATE(h_, 4, 3200, 1, kZone);
  ASSERT_EQ(header(data).capacity, 3200);
  void* first = ar_->ARGROW(h_, &data, 100);
  EXPECT_EQ(first, ar_->ARELEMENT(h_, &data, 3200));
  EXPECT_EQ(header(data).growth, 103);
  EXPECT_EQ(header(data).capacity, 3399);
  EXPECT_EQ(header(data).count, 3300);
  ar_->ARFREE(h_, &data);
}

struct GrowEdgeCase {
  int32_t growth, capacity, count, n;
  int32_t capacityAfter, growthAfter;
};

// Covers both sides of the capacity for each kind of growth word. In the last case 2 + 4 = 6 no
// longer fits 5, so the word 0 becomes a step of 1 and the capacity exactly 6.
TEST_F(ArrayRulesTest, GrowReallocatesOnlyPastTheCapacity) {
  const GrowEdgeCase cases[] = {
      {8, 8, 3, 5, 8, 8},        // count + n equal to the capacity: only the count changes
      {8, 8, 3, 6, 16, 16},      // one past: the step doubles
      {-50, 10, 4, 6, 10, -50},
      {-50, 10, 4, 7, 15, -50},  // one pass of the percentage rule
      {0, 5, 2, 3, 5, 0},        // no step yet, and none made while the array fits
      {0, 5, 2, 4, 6, 1},
  };
  for (const GrowEdgeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "growth " << c.growth << " capacity " << c.capacity
                                    << " count " << c.count << " n " << c.n);
    // Creating with the count equal to the wanted capacity gives exactly that capacity for each of
    // these growth words. ARSETCOUNT then lowers the count and leaves the room spare.
    void* data = ar_->ARCREATE(h_, 4, c.capacity, c.growth, kZone);
    ASSERT_EQ(header(data).capacity, c.capacity);
    std::vector<int32_t> kept(size_t(c.count));
    std::iota(kept.begin(), kept.end(), 100);
    for (int32_t i = 0; i < c.count; ++i) {
      *static_cast<int32_t*>(ar_->ARELEMENT(h_, &data, i)) = kept[size_t(i)];
    }
    ar_->ARSETCOUNT(h_, &data, c.count);
    void* const before = data;

    void* first = ar_->ARGROW(h_, &data, c.n);
    EXPECT_EQ(first, static_cast<std::byte*>(data) + c.count * 4);
    EXPECT_EQ(header(data).count, c.count + c.n);
    EXPECT_EQ(header(data).capacity, c.capacityAfter);
    EXPECT_EQ(header(data).growth, c.growthAfter);
    EXPECT_EQ(header(data).tag, -1);
    EXPECT_EQ(requestedBytes(data), uint32_t(c.capacityAfter * 4 + 24));
    // Without a reallocation the block must not move either, so pointers to its elements stay
    // good.
    if (c.capacityAfter == c.capacity) {
      EXPECT_EQ(data, before);
    }
    std::vector<int32_t> prefix = int32s(&data);
    // The elements that ARGROW added are undefined until filled, so only the old ones are
    // compared.
    prefix.resize(size_t(c.count));
    EXPECT_EQ(prefix, kept);
    ar_->ARFREE(h_, &data);
  }
}

// Each pass adds half of the capacity, rounded up: 10 + 5 = 15, 15 + 8 = 23, 23 + 12 = 35, 35 + 18
// = 53. The passes stop at the first capacity that holds the new count, and 35 is still too small
// for 40.
TEST_F(ArrayRulesTest, PercentageGrowthPassesUntilTheNewCountFits) {
  // One extension to 40 runs four passes: 15, 23, 35, 53.
  void* data = ar_->ARCREATE(h_, 4, 10, -50, kZone);
  ASSERT_EQ(header(data).capacity, 10);
  void* first = ar_->AREXTEND(h_, &data, 30);
  EXPECT_EQ(first, ar_->ARELEMENT(h_, &data, 10));
  EXPECT_EQ(header(data).capacity, 53);
  EXPECT_EQ(header(data).count, 40);
  EXPECT_EQ(header(data).growth, -50);
  ar_->ARFREE(h_, &data);

  // Growing one element at a time shows each pass; ARGROW on a percentage
  // array follows the same rule and leaves the growth word alone.
  data = ar_->ARCREATE(h_, 4, 10, -50, kZone);
  std::vector<int32_t> capacities;
  // Thirty single growths take the count from 10 to 40, the same end as the one extension above.
  // The capacity changes at the 11th, 16th, 24th and 36th element, each the first that no longer
  // fits.
  for (int i = 0; i < 30; ++i) {
    const int32_t before = header(data).capacity;
    ar_->ARGROW(h_, &data, 1);
    if (header(data).capacity != before) capacities.push_back(header(data).capacity);
  }
  EXPECT_EQ(capacities, (std::vector<int32_t>{15, 23, 35, 53}));
  EXPECT_EQ(header(data).growth, -50);
  ar_->ARFREE(h_, &data);
}

// 20 rounds up to 24 in steps of 8, then 20 + 5 = 25 passes 24 and rounds up to 32. ARGROW would
// have doubled the step to 16 first.
TEST_F(ArrayRulesTest, StepExtensionRoundsTheNewCountUpToSteps) {
  void* data = ar_->ARCREATE(h_, 4, 0, 8, kZone);
  ar_->AREXTEND(h_, &data, 20);
  EXPECT_EQ(header(data).capacity, 24);
  EXPECT_EQ(header(data).growth, 8);  // no step adaptation
  ar_->AREXTEND(h_, &data, 5);
  EXPECT_EQ(header(data).capacity, 32);
  EXPECT_EQ(header(data).count, 25);
  ar_->ARFREE(h_, &data);
}

// countLeft is what must remain after the shrink, not the number of elements taken away.
struct ShrinkCase {
  int32_t growth, capacity, countLeft;
  int32_t expectedCapacity;
};

// Under a percentage, t is one growth pass from the count left and u one pass from t: 10 gives 15,
// then 23. Only a capacity above u is cut, and it is cut to t, so 24 becomes 15 while 23 stays.
// With step 4, two steps are 8: 20 - 10 leaves enough spare room and gives 8 + 8 = 16, but 17 - 10
// = 7 does not.
TEST_F(ArrayRulesTest, ShrinkReleasesRoomOnlyBeyondTheGrowthRule) {
  const ShrinkCase cases[] = {
      {-50, 53, 10, 15},  // t 15, u 23 < 53
      {-50, 23, 10, 23},  // capacity equals u
      {-50, 24, 10, 15},
      {-50, 53, 0, 53},   // nothing left: never shrunk
      {4, 20, 10, 16},    // 10 rounded down to steps plus two steps
      {4, 17, 10, 17},    // less than two steps spare
      {4, 20, 0, 8},
  };
  for (const ShrinkCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "growth " << c.growth << " capacity " << c.capacity
                                    << " count " << c.countLeft);
    // A copy has no spare room: its capacity is exactly the source's count.
    void* source = ar_->ARCREATE(h_, 4, c.capacity, c.growth, kZone);
    for (int32_t i = 0; i < c.capacity; ++i) *static_cast<int32_t*>(ar_->ARELEMENT(h_, &source, i)) = i;
    // Creation alone could not give capacity 17 at step 4, because it would round the count up to
    // 20. The copy also starts full, so shrinking by capacity minus countLeft leaves exactly
    // countLeft elements.
    void* data = ar_->ARCOPY(h_, &source, kZone);
    ar_->ARFREE(h_, &source);
    ASSERT_EQ(header(data).capacity, c.capacity);

    void* lastLeft = ar_->ARSHRINK(h_, &data, c.capacity - c.countLeft);
    EXPECT_EQ(header(data).count, c.countLeft);
    EXPECT_EQ(header(data).capacity, c.expectedCapacity);
    EXPECT_EQ(requestedBytes(data), uint32_t(c.expectedCapacity * 4 + 24));
    // With nothing left both answers are null, as in the two cases that end at 0.
    EXPECT_EQ(lastLeft, ar_->ARLAST(h_, &data));
    std::vector<int32_t> expected(size_t(c.countLeft));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(int32s(&data), expected);
    ar_->ARFREE(h_, &data);
  }
}

// Taking 9 from 5 stops at 0. The null answer means that there is no last element; the array
// itself still exists and must be freed.
TEST_F(ArrayRulesTest, ShrinkByMoreThanTheCountEmptiesTheArray) {
  void* data = ar_->ARCREATE(h_, 4, 5, 8, kZone);
  EXPECT_EQ(ar_->ARSHRINK(h_, &data, 9), nullptr);
  EXPECT_EQ(header(data).count, 0);
  EXPECT_NE(data, nullptr);
  ar_->ARFREE(h_, &data);
}

// Index 5 with three elements in use makes the count 6, which fits the capacity of 8. Elements 3
// and 4 come into use unfilled, so only element 2 is compared.
TEST_F(ArrayRulesTest, InsertBeyondTheEndExtendsWithoutMovingAnything) {
  void* data = ar_->ARCREATE(h_, 4, 0, 8, kZone);
  for (int32_t v : {10, 11, 12}) *static_cast<int32_t*>(ar_->ARGROW(h_, &data, 1)) = v;
  // Forgets the calls made while the array was built, so that the count below covers ARINSERT
  // alone.
  host_.calls().clear();
  void* slot = ar_->ARINSERT(h_, &data, 5);
  EXPECT_EQ(slot, ar_->ARELEMENT(h_, &data, 5));
  EXPECT_EQ(ar_->ARCOUNT(h_, &data), 6);
  EXPECT_EQ(host_.calls().count("moveBytes"), 0u);
  EXPECT_EQ(int32s(&data)[2], 12);
  ar_->ARFREE(h_, &data);
}

TEST_F(ArrayRulesTest, InsertAtTheFrontMovesEveryElementUpOne) {
  void* data = ar_->ARCREATE(h_, 4, 0, 3, kZone);
  for (int32_t v : {10, 11, 12}) *static_cast<int32_t*>(ar_->ARGROW(h_, &data, 1)) = v;
  host_.calls().clear();
  auto* slot = static_cast<int32_t*>(ar_->ARINSERT(h_, &data, 0));  // grows past capacity 3
  // Must be fatal, because the next line reads the first recorded call.
  ASSERT_EQ(host_.calls().count("moveBytes"), 1u);
  EXPECT_EQ(host_.calls().of("moveBytes")[0].args[2], 12u);  // three elements of 4 bytes
  EXPECT_EQ(slot, data);
  EXPECT_EQ(*slot, 10);  // the slot keeps the old element's bytes until the caller fills it
  *slot = 9;
  EXPECT_EQ(int32s(&data), (std::vector<int32_t>{9, 10, 11, 12}));
  ar_->ARFREE(h_, &data);
}

TEST_F(ArrayRulesTest, DeleteClosesTheGapAndKeepsTheCapacity) {
  void* data = ar_->ARCREATE(h_, 4, 0, 8, kZone);
  for (int32_t v : {10, 11, 12, 13}) *static_cast<int32_t*>(ar_->ARGROW(h_, &data, 1)) = v;
  // The answer is the count after the deletion. Elements 12 and 13 move down one place, so the
  // former index 3 is now index 2, which the next deletion takes.
  EXPECT_EQ(ar_->ARDELETE(h_, &data, 1), 3);
  EXPECT_EQ(int32s(&data), (std::vector<int32_t>{10, 12, 13}));
  EXPECT_EQ(ar_->ARDELETE(h_, &data, 2), 2);  // the last element: nothing to move
  EXPECT_EQ(int32s(&data), (std::vector<int32_t>{10, 12}));
  EXPECT_EQ(header(data).capacity, 8);
  ar_->ARFREE(h_, &data);
}

TEST_F(ArrayRulesTest, CopyCarriesTagSizeAndGrowthWithoutSpareRoom) {
  void* source = ar_->ARCREATE(h_, 8, 0, 16, kZone);
  // The last value does not fit 32 bits, so a copy that kept only half of each 8-byte element
  // would fail the comparison.
  for (int64_t v : {5LL, -6LL, 1LL << 40}) *static_cast<int64_t*>(ar_->ARGROW(h_, &source, 1)) = v;
  // Creation sets the tag to -1, so another value shows that the copy takes it from the source and
  // does not set it anew.
  header(source).tag = 0x5A5A;  // the tag is the creator's to set; a copy keeps it

  void* copy = ar_->ARCOPY(h_, &source, 2);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, source);
  EXPECT_EQ(header(copy).tag, 0x5A5A);
  EXPECT_EQ(header(copy).elementSize, 8);
  EXPECT_EQ(header(copy).growth, 16);
  EXPECT_EQ(header(copy).count, 3);
  EXPECT_EQ(header(copy).capacity, 3);
  EXPECT_EQ(requestedBytes(copy), 3u * 8 + 24);
  EXPECT_EQ(ar_->ARZONE(h_, &copy), 2);
  // These 24 bytes are the three 8-byte elements, not the header, which lies in front of the data
  // pointer.
  EXPECT_EQ(std::memcmp(copy, source, 24), 0);
  EXPECT_EQ(header(source).capacity, 16);
  EXPECT_EQ(header(source).count, 3);
  ar_->ARFREE(h_, &copy);
  ar_->ARFREE(h_, &source);
}

// Three elements are in use out of a capacity of 8. Index 3 lies inside the block but past the
// count, so it is answered with null just like -1.
TEST_F(ArrayRulesTest, ReadsAnswerForTheElementsInUseOnly) {
  void* data = ar_->ARCREATE(h_, 4, 3, 8, kZone);
  EXPECT_EQ(ar_->ARCOUNT(h_, &data), 3);
  EXPECT_EQ(ar_->ARELSIZE(h_, &data), 4);
  EXPECT_EQ(ar_->ARELEMENT(h_, &data, 0), data);
  EXPECT_EQ(ar_->ARELEMENT(h_, &data, 2), static_cast<std::byte*>(data) + 8);
  EXPECT_EQ(ar_->ARELEMENT(h_, &data, 3), nullptr);
  EXPECT_EQ(ar_->ARELEMENT(h_, &data, -1), nullptr);
  EXPECT_EQ(ar_->ARLAST(h_, &data), static_cast<std::byte*>(data) + 8);
  ar_->ARSETCOUNT(h_, &data, 0);
  EXPECT_EQ(ar_->ARLAST(h_, &data), nullptr);
  ar_->ARFREE(h_, &data);
}

// A negative count acts as 0 and the capacity of 8 stays. Going to 20 doubles the step to 16, and
// 20 rounds up to 32.
TEST_F(ArrayRulesTest, SetCountShrinksTheCountOnlyAndGrowsThroughGrow) {
  void* data = ar_->ARCREATE(h_, 4, 6, 8, kZone);
  ar_->ARSETCOUNT(h_, &data, -5);
  EXPECT_EQ(header(data).count, 0);
  EXPECT_EQ(header(data).capacity, 8);
  ar_->ARSETCOUNT(h_, &data, 20);  // past the capacity: the step adapts as in ARGROW
  EXPECT_EQ(header(data).count, 20);
  EXPECT_EQ(header(data).growth, 16);
  EXPECT_EQ(header(data).capacity, 32);
  ar_->ARFREE(h_, &data);
}

TEST_F(ArrayRulesTest, GrowFillSetsOnlyTheNewElements) {
  void* data = ar_->ARCREATEFILL(h_, 2, 3, 4, kZone, 0x11);
  // The new count 7 passes the capacity of 4, so the old six bytes must survive a reallocation.
  // The four new elements are bytes 6 to 13, filled with the low byte 0xEE.
  auto* first = static_cast<unsigned char*>(ar_->ARGROWFILL(h_, &data, 4, 0x2EE));
  EXPECT_EQ(first, static_cast<unsigned char*>(data) + 6);
  // Read from data only after the growth, which may have moved the block.
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(bytes[i], 0x11) << i;
  for (int i = 6; i < 14; ++i) EXPECT_EQ(bytes[i], 0xEE) << i;
  ar_->ARFREE(h_, &data);
}

TEST_F(ArrayRulesTest, AppendAdaptsTheStepOnlyWhenAsked) {
  const int32_t values[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // 0x100 has a low byte of 0, so it shows that the whole 16-bit flag is tested and not just one
  // byte of it.
  for (uint16_t adapt : {uint16_t{0}, uint16_t{1}, uint16_t{0x100}}) {
    SCOPED_TRACE(adapt);
    void* data = ar_->ARCREATE(h_, 4, 0, 4, kZone);
    auto* first = ar_->ARAPPEND(h_, &data, values, 10, adapt);
    EXPECT_EQ(first, data);
    EXPECT_EQ(int32s(&data), std::vector<int32_t>(values, values + 10));
    // Ten elements at the doubled step of 8 round up to 16; at the unchanged step of 4 they round
    // up to 12.
    if (adapt != 0) {
      EXPECT_EQ(header(data).growth, 8);     // doubled
      EXPECT_EQ(header(data).capacity, 16);
    } else {
      EXPECT_EQ(header(data).growth, 4);     // AREXTEND: the step as it was
      EXPECT_EQ(header(data).capacity, 12);
    }
    ar_->ARFREE(h_, &data);
  }
}

}  // namespace
}  // namespace arrays_test
