// A refill that cannot make room. With "IncrementSizeForSessionPool" = 0 a
// refill would assign no chunk at all; answered as a success, it would send
// the global pool's refill loop round for ever, since the search after it
// can never find more than before. It is answered as a failed refill instead:
// both allocators then report that no memory is left, and nothing is taken
// from the common pools or the OS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/alloc/alloc_fixture.h"

namespace qdmm::test {
namespace {

struct NoGrowthCase {
  const char* name;
  bool global;
  qdhost::Route route;     // where the no-memory signal goes
  const char* softText;    // what the soft variant logs
};

void PrintTo(const NoGrowthCase& c, std::ostream* os) { *os << c.name; }

class NoGrowthTest : public AllocFixture, public ::testing::WithParamInterface<NoGrowthCase> {
 protected:
  void configure(qdhost::Host& host) override {
    host.config().set("MemoryManagement", "IncrementSizeForSessionPool", "0");
  }
};

TEST_P(NoGrowthTest, ARefillOfNoChunksGivesUpAndTakesNothing) {
  const NoGrowthCase& c = GetParam();
  Side s = side(c.global);
  ASSERT_EQ(g_settings.sessionGrowCount, 0u);

  // Take a 256-byte block, then every free block left on the Temp list (zone
  // 3) by an exact fit, so that a search finds nothing and only a refill
  // could help. The small block comes back at the end, where it makes room
  // without handing a wholly free chunk back to its pool.
  void* small = getBlock(s, 256, 3);
  std::vector<void*> held;
  for (Byte* m : searchOrder(*s.store, kTemp)) held.push_back(getBlock(s, block::blockSize(m), 3));
  ASSERT_TRUE(searchOrder(*s.store, kTemp).empty());
  const size_t chunks = chunkCount(s.store->chunks);
  const uint32_t pool = freeChunksOf(kTemp);
  const uint64_t attempts = qdosChunkAllocAttempts();

  size_t mark = eventMark();
  EXPECT_EQ(fs()->FSGETSOFT(s.h, 100, 7, 3), nullptr);
  EXPECT_EQ(eventsSince(mark), std::vector<std::string>{c.softText});

  std::optional<qdhost::Signal> sig = signalOf([&] { fs()->FSGET(s.h, 100, 7, 3); });
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->kind(), qdhost::SignalKind::NoMemory);
  EXPECT_EQ(sig->value(), 256u);
  EXPECT_EQ(sig->route(), c.route);

  EXPECT_EQ(chunkCount(s.store->chunks), chunks) << "no chunk assigned";
  EXPECT_EQ(freeChunksOf(kTemp), pool) << "the common pool untouched";
  EXPECT_EQ(qdosChunkAllocAttempts(), attempts) << "the OS not asked";
  expectConsistent();

  // Room made by a release serves the same request without a refill.
  fs()->FSRLS(s.h, small);
  void* again = fs()->FSGET(s.h, 100, 7, 3);
  EXPECT_NE(again, nullptr);
  if (again != nullptr) held.push_back(again);
  for (void* b : held) fs()->FSRLS(s.h, b);
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(
    Owners, NoGrowthTest,
    ::testing::Values(NoGrowthCase{"Global", true, qdhost::Route::Direct, "UWFSGONE in GlobalFSGET"},
                      NoGrowthCase{"Workspace", false, qdhost::Route::Workspace, "FSGONE"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qdmm::test
