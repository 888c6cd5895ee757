// FSBTREESIZE called from several threads at once, and racing workspace
// construction: one sizing wins whole, and no workspace sees one B-tree zone
// sized and the other not, or a chunk of a size that is not its class's.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pools/probe.h"

namespace qdmm::test {
namespace {

constexpr const char* kAlreadySet = "FSBTREESIZE(): B-tree sizes are already set";
constexpr const char* kBeingSet = "FSBTREESIZE(): B-tree sizes are being set";

// Every thread waits for the last one, then all go at once.
class StartLine {
 public:
  explicit StartLine(int threads) : waiting_(threads) {}
  void arrive() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

size_t offSize(ChunkDescriptor* head, int cls) {
  size_t n = 0;
  for (ChunkDescriptor* d : descriptors(head))
    if (d->chunkClass == cls && d->size != g_settings.chunkSize[cls]) ++n;
  return n;
}

size_t ofClass(ChunkDescriptor* head, int cls) {
  size_t n = 0;
  for (ChunkDescriptor* d : descriptors(head)) n += d->chunkClass == cls ? 1 : 0;
  return n;
}

// Each thread brings its own node sizes, so that a state mixed from two
// sizings shows.
TEST(BtreeSizingConcurrency, OneOfConcurrentSizingsWinsWhole) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  qdosSetSleepScale(0);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    {
      qdhost::Host host;
      ASSERT_TRUE(host.useModule(modMain, modverQuery)) << host.lastError();
      ASSERT_TRUE(host.start());
      const QdFsInterface* fs = host.fs();
      StartLine line(kThreads);
      std::vector<uint16_t> answers(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          line.arrive();
          answers[t] = fs->FSBTREESIZE(100 + 64 * t, 40 + 32 * t);
        });
      }
      for (std::thread& th : threads) th.join();

      int winner = -1;
      for (int t = 0; t < kThreads; ++t) {
        if (answers[t] == 0) {
          EXPECT_EQ(winner, -1) << "threads " << winner << " and " << t << " both sized";
          winner = t;
        }
      }
      ASSERT_NE(winner, -1);
      const uint32_t large = 160 + 64 * winner;
      const uint32_t small = 96 + 32 * winner;
      EXPECT_EQ(g_subPools[0].store.zones.zone[5].minBlockSize, large);
      EXPECT_EQ(g_subPools[0].store.zones.zone[6].minBlockSize, small);
      EXPECT_EQ(g_settings.chunkSize[kLargeBtree], 1000 * large + 16);
      EXPECT_EQ(g_settings.chunkSize[kSmallBtree], 100 * small + 16);
      for (int cls : {kLargeBtree, kSmallBtree}) {
        EXPECT_EQ(ofClass(g_subPools[0].store.chunks, cls), 1u) << "class " << cls;
        EXPECT_EQ(offSize(g_subPools[0].store.chunks, cls), 0u) << "class " << cls;
        EXPECT_EQ(offSize(g_pools.commonPool[cls], cls), 0u) << "class " << cls;
      }
      size_t refusals = 0;
      for (const std::string& e : host.events()) refusals += (e == kAlreadySet || e == kBeingSet) ? 1 : 0;
      EXPECT_EQ(refusals, size_t{kThreads - 1});
      EXPECT_EQ(check::all(), "");
      ASSERT_TRUE(host.stop(0));
    }
    ASSERT_EQ(qdosLiveChunks(), 0u);
    ASSERT_EQ(qdosLiveHeapBlocks(), 0u);
  }
}

class BtreeSizingRace : public ModuleFixture {
 protected:
  BtreeSizingRace() { largeNode_ = 0; }
};

// Workspaces are made, used in zones 5 and 6 and destroyed on several threads
// while one more thread sizes the B-tree classes. A workspace either copied
// both node block sizes or neither; one that has them is served in both
// zones from chunks of the new size.
TEST_F(BtreeSizingRace, WorkspacesMadeWhileSizingSeeEitherSizingWhole) {
  constexpr int kThreads = 3;
  constexpr int kWorkspaces = 30;
  StartLine line(kThreads + 1);
  std::vector<std::string> faults(kThreads);
  std::vector<int> sized(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const QdFsInterface* f = fs();
      line.arrive();
      for (int i = 0; i < kWorkspaces && faults[t].empty(); ++i) {
        const uint32_t id = host().createWorkspace();
        if (id == qdhost::Host::kNoWorkspace) {
          faults[t] = "workspace not made";
          break;
        }
        QdHandle h = host().workspaceHandle(id);
        const ZoneTable& z = storeOf(h).zones;
        const uint32_t large = z.zone[5].minBlockSize;
        const uint32_t small = z.zone[6].minBlockSize;
        try {
          if (large == 160 && small == 96) {
            ++sized[t];
            void* a = f->FSGET(h, 128, 257, 5);
            void* b = f->FSGET(h, 64, 258, 6);
            if (a == nullptr || b == nullptr) faults[t] = "no node";
            if (offSize(storeOf(h).chunks, kLargeBtree) + offSize(storeOf(h).chunks, kSmallBtree) != 0)
              faults[t] = "a sized workspace holds an old-size chunk";
            if (a != nullptr) f->FSRLS(h, a);
            if (b != nullptr) f->FSRLS(h, b);
          } else if (large != 0 || small != 0) {
            faults[t] = "node block sizes " + std::to_string(large) + "/" + std::to_string(small);
          }
        } catch (const qdhost::Signal& s) {
          faults[t] = "signal " + s.code();
        }
        if (host().destroyWorkspace(id) != 0) faults[t] = "workspace not destroyed";
      }
    });
  }
  line.arrive();
  const uint16_t answer = fs()->FSBTREESIZE(100, 40);
  for (std::thread& th : threads) th.join();

  EXPECT_EQ(answer, 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
  for (int cls : {kLargeBtree, kSmallBtree}) {
    EXPECT_EQ(offSize(g_pools.commonPool[cls], cls), 0u) << "class " << cls;
    EXPECT_EQ(offSize(g_subPools[0].store.chunks, cls), 0u) << "class " << cls;
  }
  // After the sizing every new workspace is served.
  QdHandle h = newWorkspace();
  void* node = fs()->FSGET(h, 64, 258, 6);
  EXPECT_NE(node, nullptr);
  fs()->FSRLS(h, node);
}

}  // namespace
}  // namespace qdmm::test
