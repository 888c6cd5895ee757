// qdos: budgets, accounting, reallocation, tables, stack region and the
// small services. Every case leaves no chunk, heap block or table behind
// (checked in TearDown), so the live counts start at 0 in each case.
#include "qdos/qdos.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Fixture that starts each case with all three budgets lifted and the sleep scale at 1. The
// settings and counters belong to the process, not to the fixture, so a limit set in one case
// would otherwise carry over into the next.
class Qdos : public ::testing::Test {
 protected:
  void SetUp() override { Unlimit(); }
  void TearDown() override {
    // Lifted here as well because a failed ASSERT leaves the case body early, possibly before it
    // has lifted its own budget. The live counts that follow do not depend on the budgets.
    Unlimit();
    EXPECT_EQ(qdosLiveChunks(), 0u);
    EXPECT_EQ(qdosLiveChunkBytes(), 0u);
    EXPECT_EQ(qdosLiveHeapBlocks(), 0u);
    EXPECT_EQ(qdosLiveTables(), 0u);
  }
  static void Unlimit() {
    qdosSetChunkBudget(-1);
    qdosSetHeapBudget(-1);
    qdosSetTableBudget(-1);
    qdosSetSleepScale(1.0);
  }
};

// The two budgeted allocators, so that one table of cases covers both.
struct Allocator {
  const char* name;
  void* (*alloc)(uint64_t);
  void (*release)(void*);
  void (*setBudget)(int64_t);
  // A running total that no case resets, so the cases take a reading first and compare
  // differences. The live count can be compared directly, since it starts each case at 0.
  uint64_t (*attempts)();
  uint64_t (*live)();
};
const Allocator kChunk{"Chunk", qdosChunkAlloc, qdosChunkFree, qdosSetChunkBudget, qdosChunkAllocAttempts,
                       qdosLiveChunks};
const Allocator kHeap{"Heap", qdosHeapAlloc, qdosHeapFree, qdosSetHeapBudget, qdosHeapAllocAttempts,
                      qdosLiveHeapBlocks};
// googletest finds this by argument-dependent lookup. Without it a failing case would print the
// struct as raw bytes instead of the allocator's name.
void PrintTo(const Allocator& a, std::ostream* os) { *os << a.name; }

class QdosBudget : public Qdos, public ::testing::WithParamInterface<std::tuple<Allocator, int>> {};

// Traced for a budget of 5: five calls succeed, three are refused, live reads 5 and attempts has
// risen by 8. With a budget of 0 the first loop does nothing, and the three refusals are the three
// attempts.
TEST_P(QdosBudget, AdmitsExactlyNThenRefusesUntilUnlimited) {
  const auto& [a, n] = GetParam();
  const uint64_t attempts = a.attempts();
  std::vector<void*> held;
  a.setBudget(n);
  for (int i = 0; i < n; ++i) {
    void* p = a.alloc(64);
    ASSERT_NE(p, nullptr) << "allocation " << i << " of a budget of " << n;
    held.push_back(p);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.alloc(64), nullptr);
  EXPECT_EQ(a.live(), static_cast<uint64_t>(n));
  EXPECT_EQ(a.attempts() - attempts, static_cast<uint64_t>(n) + 3) << "refused calls are attempts too";

  for (void* p : held) a.release(p);
  held.clear();
  // The budget counts grants, not blocks held at one time: all n blocks are back by now, and the
  // next call is refused all the same.
  EXPECT_EQ(a.alloc(64), nullptr) << "releasing does not refill the budget";

  a.setBudget(-1);
  // A hundred grants is far above the largest budget in the table, 5, so a leftover limit would
  // show.
  for (int i = 0; i < 100; ++i) {
    held.push_back(a.alloc(64));
    ASSERT_NE(held.back(), nullptr);
  }
  for (void* p : held) a.release(p);
  EXPECT_EQ(a.live(), 0u);
}

// Two allocators times three budgets give six cases, named like ChunkBudget0 or HeapBudget5. The
// budget is part of the name because test names within a suite must be unique.
INSTANTIATE_TEST_SUITE_P(, QdosBudget, ::testing::Combine(::testing::Values(kChunk, kHeap), ::testing::Values(0, 1, 5)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "Budget" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Checks both directions: a heap block is granted while chunks are at 0, then a chunk is granted
// while the heap is at 0. Releasing h with the heap budget still at 0 shows that a release needs
// no budget.
TEST_F(Qdos, ChunkAndHeapBudgetsAreSeparate) {
  qdosSetChunkBudget(0);
  void* h = qdosHeapAlloc(24);
  EXPECT_NE(h, nullptr);
  qdosSetChunkBudget(-1);
  qdosSetHeapBudget(0);
  void* c = qdosChunkAlloc(24);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(qdosHeapAlloc(24), nullptr);
  qdosHeapFree(h);
  qdosChunkFree(c);
}

// If a null release lowered a live count, the unsigned count would wrap and the check in TearDown
// would fail.
TEST_F(Qdos, ZeroByteChunkIsRefusedAndNullReleasesAreIgnored) {
  EXPECT_EQ(qdosChunkAlloc(0), nullptr);
  EXPECT_EQ(qdosLiveChunks(), 0u);
  qdosChunkFree(nullptr);
  qdosHeapFree(nullptr);
}

TEST_F(Qdos, ChunksAreAlignedUsableAndCounted) {
  // The small sizes sit on both sides of the 16-byte alignment, where a rounding mistake would
  // show first.
  const uint64_t sizes[] = {1, 15, 16, 17, 100, 4096, 1 << 20};
  std::vector<void*> held;
  uint64_t total = 0;
  for (uint64_t size : sizes) {
    void* p = qdosChunkAlloc(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
    std::memset(p, 0xA5, size);  // the whole block is writable (ASan checks the bounds)
    held.push_back(p);
    total += size;
    EXPECT_EQ(qdosLiveChunks(), held.size());
    // The count holds the bytes asked for, without rounding or bookkeeping: after the sizes 1, 15
    // and 16 it reads 32.
    EXPECT_EQ(qdosLiveChunkBytes(), total);
  }
  void* h = qdosHeapAlloc(40);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 16, 0u);
  EXPECT_EQ(qdosLiveHeapBlocks(), 1u);
  EXPECT_EQ(qdosLiveChunks(), held.size()) << "heap blocks are not chunks";
  qdosHeapFree(h);
  for (void* p : held) qdosChunkFree(p);
}

TEST_F(Qdos, PeakFollowsLiveBytesUntilReset) {
  qdosResetPeakChunkBytes();
  EXPECT_EQ(qdosPeakChunkBytes(), 0u);
  void* a = qdosChunkAlloc(100);
  void* b = qdosChunkAlloc(300);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(qdosPeakChunkBytes(), 400u);
  qdosChunkFree(b);
  EXPECT_EQ(qdosLiveChunkBytes(), 100u);
  EXPECT_EQ(qdosPeakChunkBytes(), 400u);
  qdosResetPeakChunkBytes();
  EXPECT_EQ(qdosPeakChunkBytes(), 100u) << "a reset restarts from the bytes still live";
  void* grown = qdosChunkRealloc(a, 250);
  ASSERT_NE(grown, nullptr);
  // The old and new sizes are not added together: growing 100 to 250 gives a peak of 250, not 350.
  EXPECT_EQ(qdosPeakChunkBytes(), 250u);
  qdosChunkFree(grown);
  EXPECT_EQ(qdosPeakChunkBytes(), 250u);
}

// A block of n bytes holding a recognisable pattern.
void* PatternedChunk(uint64_t n) {
  // The pattern starts 3, 10, 17 and repeats every 256 bytes, so contents shifted by less than
  // that are noticed. A refused allocation is passed on as null for the caller to assert on.
  auto* p = static_cast<unsigned char*>(qdosChunkAlloc(n));
  if (p != nullptr)
    for (uint64_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i * 7 + 3);
  return p;
}
::testing::AssertionResult HasPattern(const void* block, uint64_t n) {
  const auto* p = static_cast<const unsigned char*>(block);
  for (uint64_t i = 0; i < n; ++i)
    if (p[i] != static_cast<unsigned char>(i * 7 + 3)) return ::testing::AssertionFailure() << "byte " << i;
  return ::testing::AssertionSuccess();
}

TEST_F(Qdos, RefusedGrowthLeavesTheBlockIntactAndCounted) {
  void* p = PatternedChunk(64);
  ASSERT_NE(p, nullptr);
  const uint64_t attempts = qdosChunkAllocAttempts();
  // Set after the block exists, so that the reallocation is the call that meets the empty budget.
  qdosSetChunkBudget(0);
  EXPECT_EQ(qdosChunkRealloc(p, 4096), nullptr);
  EXPECT_EQ(qdosChunkAllocAttempts() - attempts, 1u) << "a growing reallocation is an attempt";
  EXPECT_TRUE(HasPattern(p, 64));
  EXPECT_EQ(qdosLiveChunks(), 1u);
  EXPECT_EQ(qdosLiveChunkBytes(), 64u);
  // After a refusal the caller still owns the old block and must release it.
  qdosChunkFree(p);
}

TEST_F(Qdos, ShrinkingIgnoresTheBudgetAndKeepsThePrefix) {
  void* p = PatternedChunk(4096);
  ASSERT_NE(p, nullptr);
  const uint64_t attempts = qdosChunkAllocAttempts();
  qdosSetChunkBudget(0);
  // From here on q replaces p, which must not be used again even if the block did not move.
  void* q = qdosChunkRealloc(p, 48);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 16, 0u);
  EXPECT_TRUE(HasPattern(q, 48));
  EXPECT_EQ(qdosChunkAllocAttempts(), attempts) << "shrinking asks for no memory";
  EXPECT_EQ(qdosLiveChunks(), 1u);
  EXPECT_EQ(qdosLiveChunkBytes(), 48u);
  qdosChunkFree(q);
}

TEST_F(Qdos, GrowingTakesOneUnitOfTheBudgetAndKeepsTheContents) {
  void* p = PatternedChunk(100);
  ASSERT_NE(p, nullptr);
  qdosSetChunkBudget(1);
  void* q = qdosChunkRealloc(p, 1 << 20);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 16, 0u);
  EXPECT_TRUE(HasPattern(q, 100));
  // Writes the part beyond the old 100 bytes, to show that the block really has its new size and
  // not just a new count.
  std::memset(static_cast<char*>(q) + 100, 0, (1 << 20) - 100);
  EXPECT_EQ(qdosLiveChunks(), 1u);
  EXPECT_EQ(qdosLiveChunkBytes(), uint64_t{1} << 20);
  EXPECT_EQ(qdosChunkRealloc(q, 2 << 20), nullptr) << "the budget is spent";
  qdosChunkFree(q);
}

// --- tables ------------------------------------------------------------------

// Whether every byte of [p, p + n) is 0.
bool AllZero(const void* p, uint64_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (uint64_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

// Rounds up to whole pages. With 4096-byte pages, 1 and 4096 both give 4096, and 4097 gives 8192.
uint64_t PageRounded(uint64_t n) { return (n + qdosPageSize() - 1) / qdosPageSize() * qdosPageSize(); }

TEST_F(Qdos, TablesAreZeroFilledWholePagesAndCounted) {
  const uint32_t page = qdosPageSize();
  // Sizes just below, at and just above a page, then several pages and larger blocks. With
  // 4096-byte pages, 3 * page + 5 is 12293 and takes four pages.
  const uint64_t sizes[] = {1, page - 1u, page, page + 1u, 3u * page + 5, 256 * 1024, 4 << 20};
  std::vector<std::pair<void*, uint64_t>> held;
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    void* p = qdosTableAlloc(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
    EXPECT_TRUE(AllZero(p, PageRounded(size)));
    std::memset(p, 0xA5, PageRounded(size));  // writable to the end of its last page
    held.emplace_back(p, size);
    EXPECT_EQ(qdosLiveTables(), held.size());
  }
  EXPECT_EQ(qdosLiveChunks(), 0u) << "a table is not a chunk";
  EXPECT_EQ(qdosLiveHeapBlocks(), 0u) << "nor a heap block";
  // Releasing a table takes its size too, so each size is kept beside its pointer from the
  // allocation on.
  for (const auto& [p, size] : held) qdosTableFree(p, size);
  EXPECT_EQ(qdosLiveTables(), 0u);

  // Taken again after the same size was written and given back, a table is
  // zero-filled still.
  for (uint64_t size : sizes) {
    void* p = qdosTableAlloc(size);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllZero(p, PageRounded(size))) << size;
    qdosTableFree(p, size);
  }
}

TEST_F(Qdos, TableBudgetCountsDownRefusesAtZeroAndMinusOneIsUnlimited) {
  constexpr int kBudget = 3;
  std::vector<void*> held;
  qdosSetTableBudget(kBudget);
  for (int i = 0; i < kBudget; ++i) {
    held.push_back(qdosTableAlloc(64));
    ASSERT_NE(held.back(), nullptr) << "table " << i << " of a budget of " << kBudget;
  }
  EXPECT_EQ(qdosTableAlloc(64), nullptr);
  EXPECT_EQ(qdosLiveTables(), static_cast<uint64_t>(kBudget));
  qdosTableFree(held.back(), 64);
  held.pop_back();
  EXPECT_EQ(qdosTableAlloc(64), nullptr) << "giving a table back does not refill the budget";

  // The table budget is apart from the chunk and heap budgets.
  void* chunk = qdosChunkAlloc(64);
  void* heap = qdosHeapAlloc(64);
  EXPECT_NE(chunk, nullptr);
  EXPECT_NE(heap, nullptr);
  qdosChunkFree(chunk);
  qdosHeapFree(heap);
  qdosSetTableBudget(-1);
  // The reverse of the check above: with chunks and heap blocks both refused, a hundred tables are
  // still granted.
  qdosSetChunkBudget(0);
  qdosSetHeapBudget(0);
  for (int i = 0; i < 100; ++i) {
    held.push_back(qdosTableAlloc(64));
    ASSERT_NE(held.back(), nullptr) << "unlimited, table " << i;
  }
  EXPECT_EQ(qdosLiveTables(), held.size());
  for (void* p : held) qdosTableFree(p, 64);
  EXPECT_EQ(qdosLiveTables(), 0u);
}

TEST_F(Qdos, ZeroByteTableIsRefused) {
  EXPECT_EQ(qdosTableAlloc(0), nullptr);
  EXPECT_EQ(qdosLiveTables(), 0u);
}

// What each sleep hands to the system is read back from qdos's own totals, not
// from a clock, so a slow machine cannot make a case fail and a scale that is
// ignored cannot make one pass. Every real sleep here is at most 3 ms.
TEST_F(Qdos, SleepScaleMultipliesEverySleepAndZeroSleepsNotAtAll) {
  struct Case {
    double scale;
    uint32_t ms;
    // The expected sleep is ms * scale * 1000: 8 ms at 0.25 gives 2000. The fractional scales are
    // powers of two, exact in a double, so the totals can be compared for equality. A negative or
    // NaN scale sleeps as little as 0 does.
    uint64_t sleptUs;
  };
  const Case cases[] = {
      {0, 120000, 0},  // two minutes asked for: none slept
      {0, 1, 0},
      {-1, 1000, 0},
      {std::nan(""), 1000, 0},
      {0.25, 8, 2000},
      {1.0 / 1024, 1024, 1000},
      {1, 3, 3000},
      {1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("scale " + std::to_string(c.scale) + ", " + std::to_string(c.ms) + " ms");
    const uint64_t requested = qdosSleepRequestedMs();
    const uint64_t slept = qdosSleptMicroseconds();
    qdosSetSleepScale(c.scale);
    qdosSleep(c.ms);
    // The requested total takes the unscaled time, so it rises by 120000 even where nothing is
    // slept.
    EXPECT_EQ(qdosSleepRequestedMs() - requested, c.ms);
    EXPECT_EQ(qdosSleptMicroseconds() - slept, c.sleptUs);
  }
}

TEST_F(Qdos, PageSizeAndProcessIdAreTheSystems) {
  const uint32_t page = qdosPageSize();
  EXPECT_EQ(page, static_cast<uint32_t>(sysconf(_SC_PAGESIZE)));
  // Holds for a power of two, which the masks in the stack cases below rely on to find the start
  // of a page.
  EXPECT_EQ(page & (page - 1), 0u);
  EXPECT_EQ(qdosProcessId(), static_cast<uint32_t>(getpid()));
}

struct Region {
  // Neither 0 nor -1, the results the cases expect, so a result that was not written cannot pass
  // for one.
  int rc = 99;
  uintptr_t base = 0, pageStart = 0, addr = 0;
};

// The region of a local of this frame; noinline so that it is a deeper frame
// than its caller's.
[[gnu::noinline]] Region RegionOfLocal() {
  volatile char local = 0;
  Region r;
  r.addr = reinterpret_cast<uintptr_t>(&local);
  r.rc = qdosStackRegion(const_cast<const char*>(&local), &r.base, &r.pageStart);
  return r;
}

TEST_F(Qdos, StackRegionOfTheMainThread) {
  int local = 0;
  Region r;
  r.addr = reinterpret_cast<uintptr_t>(&local);
  r.rc = qdosStackRegion(&local, &r.base, &r.pageStart);
  ASSERT_EQ(r.rc, 0);
  // Held as uintptr_t so that ~(page - 1) has the full width of an address.
  const uintptr_t page = qdosPageSize();
  EXPECT_LE(r.base, r.addr);
  EXPECT_EQ(r.base % page, 0u);
  EXPECT_EQ(r.pageStart, r.addr & ~(page - 1));

  // Asked again from a deeper frame: pageStart follows the address passed in, while base must stay
  // the same.
  const Region deeper = RegionOfLocal();
  ASSERT_EQ(deeper.rc, 0);
  EXPECT_EQ(deeper.base, r.base) << "the base is the thread's, not the frame's";
  EXPECT_EQ(deeper.pageStart, deeper.addr & ~(page - 1));
}

TEST_F(Qdos, AddressesOffTheStackAreRefused) {
  // A static, a heap object and null: three kinds of address outside the calling thread's stack.
  static int global = 0;
  auto heap = std::make_unique<int>(0);
  uintptr_t base = 0, pageStart = 0;
  EXPECT_EQ(qdosStackRegion(&global, &base, &pageStart), -1);
  EXPECT_EQ(qdosStackRegion(heap.get(), &base, &pageStart), -1);
  EXPECT_EQ(qdosStackRegion(nullptr, &base, &pageStart), -1);
}

TEST_F(Qdos, StackRegionOfAThreadWithAKnownStackSize) {
  constexpr size_t kStack = size_t{1} << 20;
  struct Probe {
    uintptr_t foreignAddr;  // a local of the main thread
    Region own;
    int foreignRc = 99;
  };
  int mainLocal = 0;
  Probe probe{reinterpret_cast<uintptr_t>(&mainLocal), {}, 99};

  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* p = static_cast<Probe*>(arg);
        p->own = RegionOfLocal();
        uintptr_t base = 0, pageStart = 0;
        p->foreignRc = qdosStackRegion(reinterpret_cast<const void*>(p->foreignAddr), &base, &pageStart);
        return nullptr;
      },
      &probe);
  // Destroyed before the result is asserted, so a failed create releases it too. A thread already
  // started is not affected.
  pthread_attr_destroy(&attr);
  ASSERT_EQ(created, 0);
  // The join makes the thread's writes to probe visible here, and keeps probe and mainLocal alive
  // for as long as the thread uses them.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);

  ASSERT_EQ(probe.own.rc, 0);
  EXPECT_LE(probe.own.base, probe.own.addr);
  // The subtraction is unsigned, so a base above the address would wrap to a huge value and fail
  // here as well.
  EXPECT_LT(probe.own.addr - probe.own.base, kStack) << "the base lies within the thread's 1 MiB stack";
  // The braces widen the mask to uintptr_t before ~ is applied. Inverted at 32 bits it would clear
  // the upper half of a 64-bit address.
  EXPECT_EQ(probe.own.pageStart, probe.own.addr & ~uintptr_t{qdosPageSize() - 1});
  EXPECT_EQ(probe.foreignRc, -1) << "another thread's stack is not the calling thread's";
}

class QdosConcurrent : public Qdos, public ::testing::WithParamInterface<Allocator> {};

TEST_P(QdosConcurrent, EightThreadsNeverExceedTheBudget) {
  const Allocator& a = GetParam();
  // 8 * 400 is 3200 tries for 1000 grants, so 2200 are refused. One thread can get at most 400, so
  // at least three must share the budget.
  constexpr int kThreads = 8, kTriesEach = 400, kBudget = 1000;
  const uint64_t attempts = a.attempts();
  a.setBudget(kBudget);

  // Holds the threads back until all have been created, so that their calls overlap instead of
  // running one thread after another.
  std::atomic<bool> go{false};
  // Sized before any thread starts, and each thread appends only to its own entry, so no lock is
  // needed.
  std::vector<std::vector<void*>> held(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < kTriesEach; ++i)
        if (void* p = a.alloc(32)) held[t].push_back(p);
    });
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();

  size_t granted = 0;
  for (const auto& h : held) granted += h.size();
  EXPECT_EQ(granted, static_cast<size_t>(kBudget)) << "exactly the budget, never more";
  EXPECT_EQ(a.live(), static_cast<uint64_t>(kBudget));
  EXPECT_EQ(a.attempts() - attempts, static_cast<uint64_t>(kThreads) * kTriesEach);
  // Only chunks have a byte count, so the function pointer tells which allocator is under test.
  if (a.live == qdosLiveChunks) {
    EXPECT_EQ(qdosLiveChunkBytes(), 32u * kBudget);
  }

  // The joined threads are dropped first, because the join loop below runs over the whole vector
  // and joining a thread twice throws.
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // New threads release what earlier ones allocated, so a block must not depend on its
      // allocating thread, and the live count must come down exactly under concurrent releases.
      for (void* p : held[t]) a.release(p);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(a.live(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, QdosConcurrent, ::testing::Values(kChunk, kHeap),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
