// The lock ranks the checking build verifies: every acquisition through the
// guards is checked against the locks the thread already holds, and the
// functions that need a lock held say so. Without the checking build there
// is nothing to verify and these tests are skipped.
#include <gtest/gtest.h>

#include "store/carve.h"

#include <functional>
#include <ostream>
#include <string>

#include "global/global_pool.h"
#include "pools/locks.h"
#include "pools/probe.h"

namespace qdmm::test {
namespace {

class LockRankTest : public ModuleFixture {
 protected:
  void SetUp() override {
    if (checking::kLevel < 1) GTEST_SKIP() << "lock ranks are verified by the checking build only";
    // The host may have threads of its own: the child re-runs the test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ModuleFixture::SetUp();
  }
};

struct Reversal {
  const char* name;
  std::function<void()> run;  // takes a lock the thread may not take, and aborts
  const char* message;
};

void PrintTo(const Reversal& r, std::ostream* os) { *os << r.name; }

class LockOrderDeathTest : public LockRankTest, public ::testing::WithParamInterface<Reversal> {};

TEST_P(LockOrderDeathTest, AbortsNamingTheLockTakenAndTheLockHeld) {
  EXPECT_DEATH(GetParam().run(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Reversals, LockOrderDeathTest,
    ::testing::Values(
        Reversal{"GlobalUnderClass",
                 [] {
                   MutexGuard cls(g_locks.classLocks[1]);
                   GlobalPoolGuard global(0);
                 },
                 "lock order: taking globalPoolLock while holding classLocks\\[1\\]"},
        Reversal{"GlobalTwice",
                 [] {
                   GlobalPoolGuard global(0);
                   GlobalPoolGuard again(0);
                 },
                 "taking globalPoolLock while holding globalPoolLock"},
        Reversal{"TwoClassLocks",
                 [] {
                   MutexGuard perm(g_locks.classLocks[kPerm]);
                   MutexGuard temp(g_locks.classLocks[kTemp]);
                 },
                 "taking classLocks\\[1\\] while holding classLocks\\[0\\]"},
        Reversal{"ParkedClassUnderReport",
                 [] {
                   beginFullReport();
                   ParkedLock cls(g_locks.classLocks[3], &g_subPools[0].walkBusy);
                 },
                 "taking classLocks\\[3\\] while holding reportLock"},
        Reversal{"ReadSideUnderWriteSide",
                 [] {
                   beginFullReport();
                   waitForReport();
                 },
                 "taking reportLock while holding reportLock"},
        Reversal{"ClassUnderRegistry",
                 [] {
                   MutexGuard registry(g_locks.registryLock);
                   MutexGuard cls(g_locks.classLocks[2]);
                 },
                 "taking classLocks\\[2\\] while holding registryLock"},
        // The highest held lock is named, not merely the first one found.
        Reversal{"GlobalUnderClassAndRegistry",
                 [] {
                   MutexGuard cls(g_locks.classLocks[0]);
                   MutexGuard registry(g_locks.registryLock);
                   GlobalPoolGuard global(0);
                 },
                 "taking globalPoolLock while holding registryLock"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reversal the verifier reported wrongly would abort this test.
TEST_F(LockRankTest, EveryRankTakenInOrderAndReleasedInAnyOrderPasses) {
  {
    // A shortage of the global pool, as AssignChunks and FSREPORT take them.
    GlobalPoolGuard global(0);
    ParkedLock cls(g_locks.classLocks[kTemp], &g_subPools[0].walkBusy);
    beginFullReport();
    MutexGuard registry(g_locks.registryLock);
    registry.release();
    endFullReport();
    // Released before the class lock: what the thread holds is still right.
    global.release();
    MutexGuard again(g_locks.registryLock);
  }
  // Everything released: each lock may be taken again, lowest rank last.
  { MutexGuard registry(g_locks.registryLock); }
  { MutexGuard cls(g_locks.classLocks[kSmallBtree]); }
  { GlobalPoolGuard global(0); }
  // An owner re-entering its section after a report takes the read side
  // under the class lock it has just been granted.
  g_locks.reportInProgress.store(1);
  {
    MutexGuard cls(g_locks.classLocks[kPerm]);
    waitForReport();
  }
  g_locks.reportInProgress.store(0);
}

struct Requirement {
  const char* name;
  std::function<void()> run;  // calls a function without the lock it needs
  const char* message;
};

void PrintTo(const Requirement& r, std::ostream* os) { *os << r.name; }

class LockHeldDeathTest : public LockRankTest, public ::testing::WithParamInterface<Requirement> {};

TEST_P(LockHeldDeathTest, AbortsNamingTheLockTheFunctionNeeds) {
  EXPECT_DEATH(GetParam().run(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Requirements, LockHeldDeathTest,
    ::testing::Values(
        Requirement{"OSAllocWithoutItsClassLock",
                    [] { OSAlloc(1, g_settings.chunkSize[kPerm], kPerm); },
                    "lock held: the caller holds classLocks\\[0\\]"},
        Requirement{"OSAllocUnderAnotherClassLock",
                    [] {
                      MutexGuard other(g_locks.classLocks[kPerm]);
                      OSAlloc(1, g_settings.chunkSize[kTemp], kTemp);
                    },
                    "the caller holds classLocks\\[1\\]"},
        Requirement{"ReleasePoolChunkWithoutItsClassLock",
                    [] { ReleasePoolChunk(g_pools.commonPool[kTemp], kTemp); },
                    "the caller holds classLocks\\[1\\]"},
        Requirement{"GlobalChunkReturnWithoutGlobalPoolLock",
                    [] {
                      ChunkDescriptor* d = g_subPools[0].store.chunks;
                      carve::returnWhollyFreeChunk(*g_subPoolOwners[0].store, g_subPoolOwners[0].index, g_subPoolOwners[0].section,
                                                   g_subPoolOwners[0].lock, nullptr, kTemp, block::firstBlock(d->base), d);
                    },
                    "the caller holds globalPoolLock"},
        Requirement{"WaitUntilParkedOutsideAFullReport",
                    [] { waitUntilParked(g_subPools[0].walkBusy); },
                    "the caller holds reportLock"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LockRankTest, FunctionsThatNeedALockRunWithItOrAlone) {
  const uint32_t perm = freeChunksOf(kPerm);
  {
    MutexGuard cls(g_locks.classLocks[kPerm]);
    ASSERT_EQ(OSAlloc(1, g_settings.chunkSize[kPerm], kPerm), 1);
    ReleasePoolChunk(g_pools.commonPool[kPerm]->prev, kPerm);
  }
  {
    // Set-up and tear-down hold no lock while nothing else runs.
    AloneScope alone;
    ASSERT_EQ(OSAlloc(1, g_settings.chunkSize[kPerm], kPerm), 1);
    ReleasePoolChunk(g_pools.commonPool[kPerm]->prev, kPerm);
  }
  EXPECT_EQ(freeChunksOf(kPerm), perm);
  expectConsistent();
}

}  // namespace
}  // namespace qdmm::test
