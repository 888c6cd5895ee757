// Chunks moving between the common pools and their owners from several
// threads at once: each thread's workspace takes whole chunks through
// refills and gives them back wholly free (so the pools fill, trim and are
// drawn on again under their class locks), while all threads share the
// global pool, whose releases merge and return chunks under its lock.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pools/probe.h"

namespace qdmm::test {
namespace {

class PoolConcurrencyTest : public ModuleFixture {};

TEST_F(PoolConcurrencyTest, ChunksBounceBetweenPoolsAndOwnersWithoutLoss) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 1000;
  QdHandle global = host().globalHandle(host().addModule("Sql Engine"));
  // The default Perm and Temp chunks of 262,160 bytes hold one block of
  // 262,144 between their sentinels.
  const uint32_t limit = 262144;
  ASSERT_EQ(g_settings.chunkSize[kPerm], 262160u);
  ASSERT_EQ(g_settings.chunkSize[kTemp], 262160u);

  std::vector<QdHandle> workspaces;
  for (int t = 0; t < kThreads; ++t) workspaces.push_back(newWorkspace());

  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const QdFsInterface* f = fs();
      QdHandle h = workspaces[t];
      try {
        for (int r = 0; r < kRounds; ++r) {
          // Whole chunks of both classes: each needs a refill, and each goes
          // back to its pool when released.
          void* perm = f->FSGET(h, limit - 24, 1, 4);
          void* temp = f->FSGET(h, limit - 24, 1, 3);
          void* g[3];
          for (int i = 0; i < 3; ++i) g[i] = f->FSGET(global, 200 + 64 * ((r + i + t) % 5), 1, 3 + (i & 1));
          f->FSRLS(h, perm);
          f->FSRLS(global, g[1]);
          f->FSRLS(global, g[0]);
          f->FSRLS(h, temp);
          f->FSRLS(global, g[2]);
        }
      } catch (const qdhost::Signal&) {
        failures[t] = 1;
      }
    });
  }
  for (std::thread& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  expectConsistent();
  for (int cls : {kPerm, kTemp}) {
    EXPECT_LE(freeChunksOf(cls), g_settings.maxCommonPool[cls]) << "trimmed back to the maximum";
    EXPECT_GE(freeChunksOf(cls), 1u);
  }
  // Every chunk the OS gave is in a pool or with an owner.
  uint64_t held = descriptors(g_subPools[0].store.chunks).size();
  for (QdHandle h : workspaces) held += descriptors(storeOf(h).chunks).size();
  for (int cls = 0; cls < kClassCount; ++cls) held += freeChunksOf(cls);
  EXPECT_EQ(qdosLiveChunks(), held);
}

}  // namespace
}  // namespace qdmm::test
