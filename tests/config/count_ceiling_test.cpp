// The count ceilings at work: a count configured as -1 (read as 4294967295)
// makes the set-up, or the first refill, ask the OS for no more chunks than
// the ceiling allows, and says so in the event log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/module_fixture.h"

namespace qdmm::test {
namespace {

using ::testing::Contains;

struct CountCase {
  const char* key;
  std::vector<std::pair<const char*, const char*>> alsoSet;  // to make the key matter at set-up
  uint64_t setUpAttempts;   // chunk allocations asked for by set-up and FSBTREESIZE
  uint64_t refillAttempts;  // ... and by one refill of a workspace's zone 3 (Temp)
  const char* lowered;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.key << " = -1"; }

// Written out by hand. The defaults ask 4 + 6 (Perm, Temp) and 20 + 10
// (the B-tree classes) at set-up, and each zone of the global pool takes
// one of them. A pool holding `available` chunks that must hand out `count`
// asks max(count - available + 1, grow count) more.
const CountCase kCases[] = {
    {"InitialPermCommonPoolSize", {}, 16384 + 6 + 30, 0, "InitialPermCommonPoolSize lowered to 16384"},
    {"InitialTempCommonPoolSize", {}, 4 + 16384 + 30, 0, "InitialTempCommonPoolSize lowered to 16384"},
    {"InitialLargeBtreeCommonPoolSize", {}, 10 + 16384 + 10, 0, "InitialLargeBtreeCommonPoolSize lowered to 16384"},
    {"InitialSmallBtreeCommonPoolSize", {}, 10 + 20 + 16384, 0, "InitialSmallBtreeCommonPoolSize lowered to 16384"},
    // Empty initial pools: the global pool's first chunks are a refill.
    {"IncrementSizeForCommonPool",
     {{"InitialPermCommonPoolSize", "0"}, {"InitialTempCommonPoolSize", "0"}},
     16384 + 16384 + 30, 0, "IncrementSizeForCommonPool lowered to 16384"},
    {"IncrementSizeForLargeBtreeCommonPool", {{"InitialLargeBtreeCommonPoolSize", "0"}}, 10 + 16384 + 10, 0,
     "IncrementSizeForLargeBtreeCommonPool lowered to 16384"},
    {"IncrementSizeForSmallBtreeCommonPool", {{"InitialSmallBtreeCommonPoolSize", "0"}}, 10 + 20 + 16384, 0,
     "IncrementSizeForSmallBtreeCommonPool lowered to 16384"},
    // 256 chunks for each of the global pool's four zones: every pool asks
    // 256 - initial + 1.
    {"InitialSessionPoolSize", {}, 4 * 257, 0, "InitialSessionPoolSize lowered to 256"},
    // The workspace's one Temp chunk holds one block; the second needs a
    // refill of 256 chunks from a pool that holds 6 - 2.
    {"IncrementSizeForSessionPool", {}, 40, 256 - 4 + 1, "IncrementSizeForSessionPool lowered to 256"},
};

class CountCeilingTest : public ModuleFixture, public ::testing::WithParamInterface<CountCase> {
 protected:
  void configure(qdhost::Host& host) override {
    // Smallest chunks, so that thousands of them cost little.
    host.config().set("MemoryManagement", "PermanentMemoryChunkSize", "48");
    host.config().set("MemoryManagement", "TemporaryMemoryChunkSize", "48");
    host.config().set("MemoryManagement", "LargeBtreeMemoryChunkSize", "1");
    host.config().set("MemoryManagement", "SmallBtreeMemoryChunkSize", "1");
    for (const auto& [key, value] : GetParam().alsoSet) host.config().set("MemoryManagement", key, value);
    host.config().set("MemoryManagement", GetParam().key, "-1");
    // Without its ceiling a count would ask until refused: refuse early.
    qdosSetChunkBudget(100000);
    attempts0_ = qdosChunkAllocAttempts();
  }
  uint64_t attempts0_ = 0;
};

TEST_P(CountCeilingTest, SetUpAndRefillAskTheOsForNoMoreThanTheCeiling) {
  const CountCase& c = GetParam();
  EXPECT_EQ(qdosChunkAllocAttempts() - attempts0_, c.setUpAttempts);
  EXPECT_THAT(host().events(), Contains(c.lowered));

  QdHandle h = newWorkspace();
  const uint64_t beforeRefill = qdosChunkAllocAttempts();
  // A 32-byte block fills a 48-byte chunk: the first fits, the second refills.
  void* first = fs()->FSGET(h, 8, 7, 3);
  void* second = fs()->FSGET(h, 8, 7, 3);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(qdosChunkAllocAttempts() - beforeRefill, c.refillAttempts);
  fs()->FSRLS(h, first);
  fs()->FSRLS(h, second);
}

INSTANTIATE_TEST_SUITE_P(MinusOne, CountCeilingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.key); });

}  // namespace
}  // namespace qdmm::test
