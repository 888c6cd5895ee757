// What the arrays do where their callers step outside the rules: a growth
// word of 0, the empty copy under the percentage rule, a creation or growth
// that gets no block, arguments outside the domain, and global handles.
#include <cstring>

#include "array_fixture.h"
#include "qdos/qdos.h"

namespace arrays_test {
namespace {

using qdhost::Route;
using qdhost::SignalKind;

using ArrayDecisionsTest = ArrayTest;

std::byte* endOf(void* data, int32_t count, int32_t elementSize) {
  return static_cast<std::byte*>(data) + count * elementSize;
}

TEST_F(ArrayDecisionsTest, GrowthWordZeroExtendsByExactlyTheNewCount) {
  // AREXTEND and ARAPPEND without adapt take 0 as a step of 1 and keep the word.
  const int32_t values[5] = {1, 2, 3, 4, 5};
  void* data = ar_->ARCREATE(h_, 4, 7, 0, kZone);
  ar_->AREXTEND(h_, &data, 5);
  EXPECT_EQ(header(data).capacity, 12);
  ar_->ARAPPEND(h_, &data, values, 5, 0);
  EXPECT_EQ(header(data).capacity, 17);
  EXPECT_EQ(header(data).count, 17);
  EXPECT_EQ(header(data).growth, 0);
  EXPECT_EQ(std::memcmp(ar_->ARELEMENT(h_, &data, 12), values, sizeof values), 0);

  // ARSHRINK has no step to measure spare room by: the capacity stays.
  EXPECT_EQ(ar_->ARSHRINK(h_, &data, 15), ar_->ARELEMENT(h_, &data, 1));
  EXPECT_EQ(header(data).count, 2);
  EXPECT_EQ(header(data).capacity, 17);
  EXPECT_EQ(requestedBytes(data), 17u * 4 + 24);

  // The first reallocation through ARGROW replaces the 0 with a step.
  ar_->ARSETCOUNT(h_, &data, 17);
  ar_->ARGROW(h_, &data, 1);
  EXPECT_EQ(header(data).growth, 1);
  EXPECT_EQ(header(data).capacity, 18);
  ar_->ARGROW(h_, &data, 1);
  EXPECT_EQ(header(data).growth, 2);
  EXPECT_EQ(header(data).capacity, 20);
  ar_->ARFREE(h_, &data);
}

TEST_F(ArrayDecisionsTest, EmptyCopyGrowsUnderThePercentageRuleFromOne) {
  void* source = ar_->ARCREATE(h_, 4, 0, -50, kZone);
  struct Case {
    bool viaGrow;
    int32_t n, capacity;
  };
  for (const Case c : {Case{false, 1, 2}, Case{true, 3, 3}, Case{false, 10, 12}}) {
    SCOPED_TRACE(testing::Message() << "n " << c.n);
    void* copy = ar_->ARCOPY(h_, &source, kZone);
    ASSERT_EQ(header(copy).capacity, 0);
    EXPECT_EQ(ar_->ARSHRINK(h_, &copy, 1), nullptr);  // nothing to shrink from
    EXPECT_EQ(header(copy).capacity, 0);
    void* first = c.viaGrow ? ar_->ARGROW(h_, &copy, c.n) : ar_->AREXTEND(h_, &copy, c.n);
    EXPECT_EQ(first, copy);
    EXPECT_EQ(header(copy).count, c.n);
    EXPECT_EQ(header(copy).capacity, c.capacity);  // passes from 1: 2, 3, 5, 8, 12
    EXPECT_EQ(header(copy).growth, -50);
    ar_->ARFREE(h_, &copy);
  }
  ar_->ARFREE(h_, &source);
}

TEST_F(ArrayDecisionsTest, GrowthWithoutABlockAnswersNullAndLeavesTheArray) {
  // 100,000 int32 elements need a big chunk; with no more OS memory its
  // reallocation is refused and FSRESIZE answers null without a signal.
  void* data = ar_->ARCREATE(h_, 4, 100000, 1000, kZone);
  for (int32_t i = 0; i < 100000; ++i) *static_cast<int32_t*>(ar_->ARELEMENT(h_, &data, i)) = i;
  void* const before = data;
  const QdArrayHeader words = header(data);
  const int32_t values[3] = {7, 8, 9};
  qdosSetChunkBudget(0);
  const std::function<void*()> growths[] = {
      [&] { return ar_->ARGROW(h_, &data, 1); },
      [&] { return ar_->AREXTEND(h_, &data, 1); },
      [&] { return ar_->ARGROWFILL(h_, &data, 1, 0); },
      [&] { return ar_->ARAPPEND(h_, &data, values, 3, 1); },
      [&] { return ar_->ARAPPEND(h_, &data, values, 3, 0); },
      [&] { return ar_->ARINSERT(h_, &data, 0); },
  };
  host_.calls().clear();
  for (const auto& growth : growths) {
    EXPECT_EQ(growth(), nullptr);
    EXPECT_EQ(data, before);
    EXPECT_EQ(std::memcmp(&header(data), &words, 20), 0);  // the five words the array sets
  }
  ar_->ARSETCOUNT(h_, &data, 100001);
  EXPECT_EQ(header(data).count, 100000);
  EXPECT_EQ(host_.calls().count("moveBytes"), 0u);
  EXPECT_EQ(*static_cast<int32_t*>(ar_->ARLAST(h_, &data)), 99999);

  qdosSetChunkBudget(-1);
  EXPECT_NE(ar_->ARGROW(h_, &data, 1), nullptr);
  EXPECT_EQ(header(data).count, 100001);
  EXPECT_EQ(*static_cast<int32_t*>(ar_->ARELEMENT(h_, &data, 99999)), 99999);
  ar_->ARFREE(h_, &data);
}

TEST_F(ArrayDecisionsTest, CreationAndCopyWithoutABlockAnswerNull) {
  void* source = ar_->ARCREATE(h_, 4, 2, 2, kZone);
  record().softFailure = 1;  // FSGET logs and answers null instead of signalling
  EXPECT_EQ(ar_->ARCREATE(h_, 4, 2, 2, 1), nullptr);
  EXPECT_EQ(ar_->ARCREATEFILL(h_, 4, 2, 2, 1, 0xFF), nullptr);
  EXPECT_EQ(ar_->ARCOPY(h_, &source, 1), nullptr);
  record().softFailure = 0;
  EXPECT_EQ(header(source).count, 2);
  ar_->ARFREE(h_, &source);
}

TEST_F(ArrayDecisionsTest, SoftModeGrowthOfAZoneZeroArrayAnswersNull) {
  void* data = ar_->ARCREATE(h_, 4, 2, 2, 0);
  void* const before = data;
  host_.zoneZero().allocateCue().failAlways();
  record().softFailure = 1;
  EXPECT_EQ(ar_->ARGROW(h_, &data, 1), nullptr);
  record().softFailure = 0;
  host_.zoneZero().allocateCue().reset();
  EXPECT_EQ(data, before);
  EXPECT_EQ(header(data).count, 2);
  EXPECT_EQ(header(data).capacity, 2);
  EXPECT_EQ(header(data).growth, 2);
  ar_->ARFREE(h_, &data);
}

TEST_F(ArrayDecisionsTest, NegativeCountsGrowOrShrinkByNothing) {
  void* data = ar_->ARCREATE(h_, 4, 3, 8, kZone);
  std::byte* end = endOf(data, 3, 4);
  const int32_t value = 1;
  EXPECT_EQ(ar_->ARGROW(h_, &data, -3), end);
  EXPECT_EQ(ar_->AREXTEND(h_, &data, -3), end);
  EXPECT_EQ(ar_->ARGROWFILL(h_, &data, -3, 0), end);
  EXPECT_EQ(ar_->ARAPPEND(h_, &data, &value, -3, 1), end);
  EXPECT_EQ(ar_->ARSHRINK(h_, &data, -3), ar_->ARELEMENT(h_, &data, 2));
  EXPECT_EQ(header(data).count, 3);
  EXPECT_EQ(header(data).capacity, 8);
  // A negative index opens no slot.
  EXPECT_EQ(ar_->ARINSERT(h_, &data, -1), nullptr);
  EXPECT_EQ(header(data).count, 3);
  ar_->ARFREE(h_, &data);

  // A negative count at creation counts as 0.
  data = ar_->ARCREATEFILL(h_, 4, -5, 8, kZone, 0xFF);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(header(data).count, 0);
  EXPECT_EQ(header(data).capacity, 8);
  ar_->ARFREE(h_, &data);
}

TEST_F(ArrayDecisionsTest, NonPositiveElementSizeIsRefusedWithTheOverflowSignal) {
  for (int32_t size : {0, -4, INT32_MIN}) {
    SCOPED_TRACE(size);
    const auto s = signalOf([&] { ar_->ARCREATE(h_, size, 1, 8, kZone); });
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->kind(), SignalKind::NoMemory);
    EXPECT_EQ(s->value(), 0x10000u);
  }
}

TEST_F(ArrayDecisionsTest, NoArrayIsAnsweredWithoutTouchingMemory) {
  void* none = nullptr;
  const int32_t value = 1;
  for (void** ref : {static_cast<void**>(nullptr), &none}) {
    SCOPED_TRACE(ref == nullptr ? "null reference" : "variable holding null");
    EXPECT_EQ(ar_->ARCOPY(h_, ref, kZone), nullptr);
    EXPECT_EQ(ar_->ARCOUNT(h_, ref), 0);
    EXPECT_EQ(ar_->ARGROW(h_, ref, 1), nullptr);
    EXPECT_EQ(ar_->ARGROWFILL(h_, ref, 1, 0), nullptr);
    EXPECT_EQ(ar_->ARINSERT(h_, ref, 0), nullptr);
    EXPECT_EQ(ar_->ARLAST(h_, ref), nullptr);
    EXPECT_EQ(ar_->ARAPPEND(h_, ref, &value, 1, 1), nullptr);
    EXPECT_EQ(ar_->AREXTEND(h_, ref, 1), nullptr);
    EXPECT_EQ(ar_->ARSHRINK(h_, ref, 1), nullptr);
    EXPECT_EQ(ar_->ARELSIZE(h_, ref), 0);
    EXPECT_EQ(ar_->ARELEMENT(h_, ref, 0), nullptr);
    ar_->ARFREE(h_, ref);
    ar_->ARFREEDIRECT(h_, ref);
    ar_->ARSETCOUNT(h_, ref, 5);
    EXPECT_EQ(none, nullptr);
    // No array holds no element: every index is out of range.
    auto s = signalOf([&] { ar_->ARDELETE(h_, ref, 0); });
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->code(), "ARDELETE01");
    // No block to ask for its zone: the zone query's own null-block signal.
    s = signalOf([&] { ar_->ARZONE(h_, ref); });
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->code(), "FSOZONE01");
  }
  EXPECT_EQ(record().directErrors, 0);
}

TEST_F(ArrayDecisionsTest, GlobalHandleArraysLiveInTheGlobalPool) {
  QdHandle global = host_.globalHandle(host_.addModule("Sql Engine"));
  void* data = ar_->ARCREATEDIRECT(global, 4, 0, -50, 2);  // the plain creation
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(record().directErrors, 0);
  for (int32_t i = 0; i < 1000; ++i) *static_cast<int32_t*>(ar_->ARGROW(global, &data, 1)) = i;
  EXPECT_EQ(header(data).capacity, 1065);  // 1, 2, 3, 5, 8, ..., 710, 1065
  *static_cast<int32_t*>(ar_->ARINSERT(global, &data, 0)) = -1;
  EXPECT_EQ(ar_->ARDELETE(global, &data, 1), 1000);
  void* copy = ar_->ARCOPY(global, &data, 3);
  EXPECT_EQ(ar_->ARZONE(global, &copy), 3);
  EXPECT_EQ(ar_->ARZONE(global, &data), 2);
  ar_->ARSHRINK(global, &data, 900);
  EXPECT_EQ(header(data).capacity, 150);
  const std::vector<int32_t> kept = int32s(&data);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept[0], -1);
  EXPECT_EQ(kept[1], 1);
  EXPECT_EQ(kept[99], 99);
  EXPECT_EQ(int32s(&copy).size(), 1000u);

  // The global pool reports through DirectErrors.
  const auto s = signalOf([&] { ar_->AROVERFLOW(global); });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->route(), Route::Direct);
  EXPECT_EQ(s->value(), 0x10000u);

  ar_->ARFREEDIRECT(global, &copy);
  ar_->ARFREE(global, &data);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(record().directErrors, 0);
}

}  // namespace
}  // namespace arrays_test
