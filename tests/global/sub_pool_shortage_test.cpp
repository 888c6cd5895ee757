// A sub-pool that cannot get a chunk (the OS gives none and the common pool
// keeps only its head) serves its thread from the other sub-pools' free
// space, going round from its own, before the call fails; only when none of
// them has room does the call take the usual no-memory route. And the full
// report a shortage writes never waits for the thread that runs into it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "global/sub_pool_fixture.h"
#include "support/report_dir.h"

namespace qdmm::test {
namespace {

using namespace block;

struct ShortageCase {
  const char* name;
  const char* setting;  // "GlobalSubPools"
  uint32_t subPools;
  uint32_t requester;   // the sub-pool of the thread that asks; it has no room itself
  uint32_t withRoom;    // a bit per sub-pool whose Temp chunk keeps free space
  int32_t servedBy;     // the sub-pool whose space serves the request, -1 for none
};

void PrintTo(const ShortageCase& c, std::ostream* os) { *os << c.name; }

class SubPoolShortageTest : public SubPoolCases<ShortageCase> {
 protected:

  static constexpr uint32_t kRequest = 1000;

  // What a refill that gets no chunk logs: the pool's growth and the single
  // chunk after it refused, and the class entering its low state.
  const std::vector<std::string> kRefillFailed{"OS memory allocation of 262160 bytes failed in OSAlloc()",
                                               "Temporary memory is low",
                                               "OS memory allocation of 262160 bytes failed in OSAlloc()"};

  // Every free block of every class, in address order.
  static std::vector<std::pair<Byte*, uint64_t>> freeBlocks(const StoreSnapshot& s) {
    std::vector<std::pair<Byte*, uint64_t>> out;
    for (const auto& list : s.lists)
      for (const StoreSnapshot::Member& m : list) out.emplace_back(m.at, m.tags);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> eventsSince(size_t mark) {
    const std::vector<std::string> all = host().events();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }

  // Every free block of the calling thread's sub-pool's Temp list taken by
  // an exact fit, so that only a new chunk could serve its next request.
  void fillOwnTemp() {
    FreeStore& s = g_subPools[threadSubPool()].store;
    for (int i = 0; i < 1000 && !members(s, kTemp).empty(); ++i)
      ASSERT_NE(fs()->FSGET(global(), blockSize(members(s, kTemp).front()) - 32, 7, 3), nullptr);
    ASSERT_TRUE(members(s, kTemp).empty());
  }
};

TEST_P(SubPoolShortageTest, OtherSubPoolsServeBeforeTheCallFails) {
  const ShortageCase& c = GetParam();
  ASSERT_EQ(subPoolCount(), c.subPools);
  startWorkers(c.subPools);
  if (HasFatalFailure()) return;
  QdHandle h = global();

  // Every sub-pool gets a Temp chunk; those without room give up its space.
  for (uint32_t i = 0; i < c.subPools; ++i) {
    worker(i).run([&] {
      ASSERT_NE(fs()->FSGET(h, 100, 7, 3), nullptr);
      if ((c.withRoom & (1u << i)) == 0) fillOwnTemp();
    });
    if (HasFatalFailure()) return;
  }
  // A workspace takes the Temp pool's chunks but its head, without making
  // the pool ask the OS for more.
  QdHandle ws = newWorkspace();
  for (int i = 0; i < 100 && freeChunksOf(kTemp) > 1; ++i) ASSERT_NE(fs()->FSGET(ws, 262120, 7, 3), nullptr);
  ASSERT_EQ(freeChunksOf(kTemp), 1u);
  qdosSetChunkBudget(0);

  std::vector<StoreSnapshot> before;
  for (uint32_t i = 0; i < c.subPools; ++i) before.push_back(StoreSnapshot::of(g_subPools[i].store));
  const uint64_t liveChunks = qdosLiveChunks();
  const size_t mark = host().events().size();
  WorkerThread& requester = worker(c.requester);

  if (c.servedBy >= 0) {
    void* b = requester.run([&] { return fs()->FSGET(h, kRequest, 7, 3); });
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(namedSubPool(b), c.servedBy) << "the header names the sub-pool that served it";
    EXPECT_EQ(holdingSubPool(b), c.servedBy);
    EXPECT_EQ(eventsSince(mark), kRefillFailed) << "the refill was tried and failed";
    EXPECT_EQ(qdosLiveChunks(), liveChunks);
    EXPECT_EQ(freeChunksOf(kTemp), 1u);
    expectConsistent();
    // The requester releases it into the sub-pool that served it, whose
    // free blocks are as they were before (its rover may have moved).
    const auto freeBefore = freeBlocks(before[c.servedBy]);
    requester.run([&] { fs()->FSRLS(h, b); });
    // A block of another thread's sub-pool is deferred to it: released when
    // its lock is next taken.
    { GlobalPoolGuard next(static_cast<uint32_t>(c.servedBy)); }
    EXPECT_EQ(freeBlocks(StoreSnapshot::of(g_subPools[c.servedBy].store)), freeBefore);
  } else {
    void* soft = requester.run([&] { return fs()->FSGETSOFT(h, kRequest, 7, 3); });
    EXPECT_EQ(soft, nullptr);
    std::vector<std::string> expected = kRefillFailed;
    expected.push_back("UWFSGONE in GlobalFSGET");
    EXPECT_EQ(eventsSince(mark), expected);
    std::optional<qdhost::Signal> s = requester.run([&] { return signalOf([&] { fs()->FSGET(h, kRequest, 7, 3); }); });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind(), qdhost::SignalKind::NoMemory);
    EXPECT_EQ(s->route(), qdhost::Route::Direct);
    EXPECT_EQ(qdosLiveChunks(), liveChunks);
  }
  for (uint32_t i = 0; i < c.subPools; ++i) {
    if (static_cast<int32_t>(i) == c.servedBy) continue;
    EXPECT_TRUE(StoreSnapshot::of(g_subPools[i].store) == before[i]) << "sub-pool " << i << " changed";
  }
  qdosSetChunkBudget(-1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubPoolShortageTest,
    ::testing::Values(ShortageCase{"AnotherSubPoolServes", "2", 2, 1, 0b01, 0},
                      ShortageCase{"TheSearchGoesRoundFromItsOwn", "3", 3, 2, 0b010, 1},
                      ShortageCase{"TheFirstWithRoomAfterItsOwnServes", "3", 3, 0, 0b110, 1},
                      ShortageCase{"TheNextWithRoomPastTheLastServes", "4", 4, 1, 0b1001, 3},
                      ShortageCase{"NoSubPoolHasRoom", "3", 3, 1, 0b000, -1},
                      ShortageCase{"AloneWithoutRoom", "1", 1, 0, 0b0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// The B-tree sizing's first fill of the global zones 5 and 6 meets a
// shortage: the class enters its low state and a full report is written
// while the fill holds a sub-pool's lock and report section. The report
// leaves the calling thread's own sub-pool section before it waits for every
// sub-pool to be outside its section, so the fill must be that sub-pool's,
// whichever thread sizes: else the report waits for the thread that runs
// it, with the sub-pool's lock, the class lock and the report lock held.
class SizingShortageTest : public SubPoolFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void configure(qdhost::Host& host) override {
    largeNode_ = 0;  // the test sizes
    subPools_ = "2";
    // A pool of one chunk: the fill has to ask the OS.
    memorySettings_["InitialLargeBtreeCommonPoolSize"] = "1";
    SubPoolFixture::configure(host);
    reports_.configure(host);
  }
  ReportDir reports_;
};

TEST_P(SizingShortageTest, ASizingThatRunsShortReportsFromAnyThread) {
  startWorkers(2);
  if (HasFatalFailure()) return;
  WorkerThread& sizer = worker(GetParam());
  // The new pools (1 + 10 chunks) are had; the fill's refill of zone 5 is not.
  qdosSetChunkBudget(1 + 10);
  std::future<uint16_t> sized = sizer.post([&] { return fs()->FSBTREESIZE(100, 40); });
  if (sized.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "the sizing's shortage report waits for its own thread: deadlock\n");
    std::abort();
  }
  EXPECT_EQ(sized.get(), 1) << "the fill was refused";
  qdosSetChunkBudget(-1);
  const std::vector<std::string> events = host().events();
  EXPECT_NE(std::find(events.begin(), events.end(), "Large BTREE memory is low"), events.end());
  const std::vector<std::string> reports = reports_.files();
  ASSERT_EQ(reports.size(), 1u) << "one full report for the entry into the low state";
  std::ifstream in(reports[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.ends_with("\n* * * * * * * FSREPORT END * * * * * * *\n\n"));

  // A retry from the same thread completes the fill, and the zones serve.
  EXPECT_EQ(sizer.run([&] { return fs()->FSBTREESIZE(100, 40); }), 0);
  void* node = sizer.run([&] { return fs()->FSGET(global(), 100, QD_TYPE_BTLEAF, 5); });
  EXPECT_NE(node, nullptr);
  sizer.run([&] { fs()->FSRLS(global(), node); });
  expectConsistent();
}

// The sizing fills sub-pool 0, whatever thread calls it. From a thread of
// sub-pool 1 the shortage report must leave sub-pool 0's section, which the
// fill holds, not the thread's own idle one: else it waits for itself and
// the call never comes back.
INSTANTIATE_TEST_SUITE_P(FromTheFilledSubPool, SizingShortageTest, ::testing::Values(0u));
INSTANTIATE_TEST_SUITE_P(FromAnotherSubPool, SizingShortageTest, ::testing::Values(1u));

}  // namespace
}  // namespace qdmm::test
