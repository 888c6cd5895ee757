// The global pool under many threads: blocks of several owner modules are
// allocated, resized, handed from thread to thread and released, while other
// threads work in workspaces of their own. Every block carries a stamp
// derived from its identity, checked after every resize and before every
// release; at the end the pools are consistent and every chunk is accounted
// for.
#include <atomic>
#include <cstring>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "support/module_fixture.h"
#include "support/report_dir.h"

#include "pools/common_pool.h"
#include "qdos/qdos.h"

namespace qdmm::test {
namespace {

struct Held {
  void* body;
  uint32_t size;
  uint32_t id;     // thread number in the high byte, a serial number below
  uint16_t zone;
  QdHandle h;      // the owner's global handle, or the workspace
};

// The stamp: 8-byte words of a hash of the block's id and the word's index
// (little-endian, so byte i is byte i % 8 of word i / 8). Written and checked
// a word at a time where whole words fit.
uint64_t stampWord(uint32_t id, uint64_t k) {
  uint64_t x = (uint64_t{id} << 32) ^ k ^ 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
uint8_t stampByte(uint32_t id, uint32_t i) { return static_cast<uint8_t>(stampWord(id, i / 8) >> (8 * (i % 8))); }

void fill(const Held& b, uint32_t from, uint32_t to) {
  auto* p = static_cast<uint8_t*>(b.body);
  uint32_t i = from;
  for (; i < to && i % 8 != 0; ++i) p[i] = stampByte(b.id, i);
  for (; i + 8 <= to; i += 8) {
    const uint64_t w = stampWord(b.id, i / 8);
    std::memcpy(p + i, &w, 8);
  }
  for (; i < to; ++i) p[i] = stampByte(b.id, i);
}
bool intact(const Held& b, uint32_t n) {
  auto* p = static_cast<const uint8_t*>(b.body);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = stampWord(b.id, i / 8);
    if (std::memcmp(p + i, &w, 8) != 0) return false;
  }
  for (; i < n; ++i)
    if (p[i] != stampByte(b.id, i)) return false;
  return true;
}

class GlobalConcurrencyTest : public ModuleFixture {
 protected:
  static constexpr int kGlobalThreads = 8;
  static constexpr int kWorkspaceThreads = 4;
  static constexpr int kOwners = 4;
  static constexpr int kOps = 3000;

  struct Totals {
    std::atomic<uint64_t> damaged{0};
    std::atomic<uint64_t> nulls{0};
    std::atomic<uint64_t> signals{0};
    std::atomic<uint64_t> crossReleases{0};
    std::atomic<uint64_t> resizes{0};
  };

  // size, zone for a new block: mostly small, some nodes, a few big ones.
  // Node blocks are 160 (zone 5) and 96 (zone 6) bytes: requests up to 128
  // and 64 (global) or 136 and 72 (workspace) fit one node.
  static std::pair<uint32_t, uint16_t> pick(std::mt19937& rng, bool global) {
    const uint32_t r = rng() % 100;
    if (r < 8) return {rng() % (global ? 129 : 137), 5};
    if (r < 16) return {rng() % (global ? 65 : 73), 6};
    const auto zone = static_cast<uint16_t>(2 + rng() % 3);
    if (r < 17) return {262144 + rng() % 8192, zone};  // a big chunk
    return {rng() % 2048, zone};
  }

  Held allocate(std::mt19937& rng, QdHandle h, bool global, uint32_t id, Totals& t) {
    auto [size, zone] = pick(rng, global);
    void* body = shortage_ ? fs()->FSGETSOFT(h, size, 7, zone) : fs()->FSGET(h, size, 7, zone);
    Held b{body, size, id, zone, h};
    if (b.body == nullptr) {
      ++t.nulls;
    } else {
      fill(b, 0, size);
    }
    return b;
  }

  void resize(std::mt19937& rng, Held& b, Totals& t) {
    if (b.zone >= 5) return;  // node blocks are never resized
    const uint32_t n = rng() % 50 == 0 ? 262144 + rng() % 4096 : rng() % 3000;
    void* q = nullptr;
    try {
      q = fs()->FSRESIZE(b.h, b.body, n);
    } catch (const qdhost::Signal&) {
      ++t.signals;  // refused for lack of memory: the old block must be intact
    }
    if (q == nullptr) {
      if (!intact(b, b.size)) ++t.damaged;
      ++t.nulls;
      return;
    }
    b.body = q;
    if (!intact(b, std::min(b.size, n))) ++t.damaged;
    if (n > b.size) fill(b, b.size, n);
    b.size = n;
    ++t.resizes;
  }

  void release(const Held& b, Totals& t, uint32_t self) {
    if (!intact(b, b.size)) ++t.damaged;
    if ((b.id >> 24) != self) ++t.crossReleases;
    fs()->FSRLS(b.h, b.body);
  }

  // Every chunk the OS stand-in holds is in a common pool, in the global
  // pool or in one of the workspaces.
  void expectChunksAccountedFor(const std::vector<QdHandle>& workspaces) {
    size_t accounted = 0;
    for (uint32_t i = 0; i < subPoolCount(); ++i) accounted += chunkCount(g_subPools[i].store.chunks);
    for (int cls = 0; cls < kClassCount; ++cls) accounted += freeChunksOf(cls);
    for (QdHandle h : workspaces) accounted += chunkCount(workspaceOf(h)->store.chunks);
    EXPECT_EQ(accounted, qdosLiveChunks());
  }

  void run();

  // In the shortage run the OS gives nothing more once the threads start:
  // allocations may answer null (FSGETSOFT) and resizes may be refused.
  bool shortage_ = false;
  std::vector<QdHandle> workspaces_;
  Totals totals_;

  size_t chunkCount(ChunkDescriptor* head) {
    size_t n = 0;
    chunklist::forEach(head, [&](ChunkDescriptor*) { ++n; });
    return n;
  }
};

void GlobalConcurrencyTest::run() {
  std::vector<QdHandle> owners;
  for (int i = 0; i < kOwners; ++i) owners.push_back(host().globalHandle(host().addModule("Owner " + std::to_string(i))));
  std::vector<QdHandle>& workspaces = workspaces_;
  for (int i = 0; i < kWorkspaceThreads; ++i) workspaces.push_back(newWorkspace());
  host().calls().setRecording(false);

  std::mutex sharedMutex;
  std::vector<std::optional<Held>> shared(48);
  Totals& totals = totals_;
  std::latch start(kGlobalThreads + kWorkspaceThreads);
  if (shortage_) qdosSetChunkBudget(0);

  auto globalWorker = [&](uint32_t self) {
    std::mt19937 rng(self);
    std::vector<Held> mine;
    uint32_t serial = 0;
    start.arrive_and_wait();
    for (int op = 0; op < kOps; ++op) {
      try {
        const uint32_t r = rng() % 100;
        if (r < 35 || mine.empty()) {
          Held b = allocate(rng, owners[rng() % kOwners], true, (self << 24) | serial++, totals);
          if (b.body != nullptr) mine.push_back(b);
        } else if (r < 55) {
          resize(rng, mine[rng() % mine.size()], totals);
        } else if (r < 75) {
          // Hand a block over: it goes into a shared slot, and whatever the
          // slot held comes to this thread.
          const size_t i = rng() % mine.size();
          std::lock_guard lock(sharedMutex);
          std::optional<Held>& slot = shared[rng() % shared.size()];
          std::optional<Held> taken = slot;
          slot = mine[i];
          if (taken) {
            mine[i] = *taken;
          } else {
            mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
          }
        } else {
          const size_t i = rng() % mine.size();
          release(mine[i], totals, self);
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
        }
      } catch (const qdhost::Signal&) {
        ++totals.signals;
      }
    }
    for (const Held& b : mine) release(b, totals, self);
  };

  auto workspaceWorker = [&](uint32_t self, QdHandle h) {
    std::mt19937 rng(1000 + self);
    std::vector<Held> mine;
    uint32_t serial = 0;
    start.arrive_and_wait();
    for (int op = 0; op < kOps; ++op) {
      try {
        const uint32_t r = rng() % 100;
        if (r < 45 || mine.empty()) {
          Held b = allocate(rng, h, false, (self << 24) | serial++, totals);
          if (b.body != nullptr) mine.push_back(b);
        } else if (r < 70) {
          resize(rng, mine[rng() % mine.size()], totals);
        } else {
          const size_t i = rng() % mine.size();
          release(mine[i], totals, self);
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
        }
      } catch (const qdhost::Signal&) {
        ++totals.signals;
      }
    }
    for (const Held& b : mine) release(b, totals, self);
  };

  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < kGlobalThreads; ++i) threads.emplace_back(globalWorker, i + 1);
  for (uint32_t i = 0; i < kWorkspaceThreads; ++i) threads.emplace_back(workspaceWorker, 100 + i, workspaces[i]);
  for (std::thread& t : threads) t.join();
  for (std::optional<Held>& slot : shared)
    if (slot) release(*slot, totals, 0);
  qdosSetChunkBudget(-1);
}

TEST_F(GlobalConcurrencyTest, StampedBlocksSurviveSharingAcrossThreadsAndOwners) {
  run();
  EXPECT_EQ(totals_.damaged.load(), 0u);
  EXPECT_EQ(totals_.nulls.load(), 0u);
  EXPECT_EQ(totals_.signals.load(), 0u);
  EXPECT_GT(totals_.crossReleases.load(), 0u) << "some blocks were released by another thread";
  EXPECT_GT(totals_.resizes.load(), 0u);
  expectChunksAccountedFor(workspaces_);
  expectConsistent();
}

// The same traffic with the OS refusing every further chunk: the pools run
// dry, classes enter the low state and write their shortage reports while
// the other threads go on.
class GlobalShortageTest : public GlobalConcurrencyTest {
 protected:
  void configure(qdhost::Host& host) override {
    reports_.configure(host);
    // Small chunks, so that the traffic needs far more than the pools hold.
    host.config().set("MemoryManagement", "PermanentMemoryChunkSize", "16400");
    host.config().set("MemoryManagement", "TemporaryMemoryChunkSize", "16400");
    shortage_ = true;
  }
  ReportDir reports_;
};

TEST_F(GlobalShortageTest, StampedBlocksSurviveWhenThePoolsRunDry) {
  run();
  EXPECT_EQ(totals_.damaged.load(), 0u);
  EXPECT_GT(totals_.nulls.load(), 0u) << "the shortage was felt";
  size_t lowNotices = 0;
  for (const std::string& e : host().events())
    if (e.size() > 14 && e.compare(e.size() - 14, 14, " memory is low") == 0) ++lowNotices;
  EXPECT_GT(lowNotices, 0u);
  EXPECT_GT(reports_.files().size(), 0u);
  expectChunksAccountedFor(workspaces_);
  expectConsistent();
}

}  // namespace
}  // namespace qdmm::test
