// The single-chunk retry after a failed refill, when the OS gives memory
// again between the two attempts. The shortage report in between is written
// into a FIFO: the module blocks opening it until a helper thread has seen
// the low-memory notice and changed the OS budget, which makes the order
// "refill fails, budget changes, retry" deterministic.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "alloc_fixture.h"
#include "diag/report.h"
#include "support/report_dir.h"

namespace qdmm::test {
namespace {

class ChunkRetryTest : public AllocFixture {
 protected:
  void configure(qdhost::Host& host) override { reports_.configure(host); }

  // Makes the next report file a FIFO and starts the helper: once lowText is
  // in the event log it sets the chunk budget, then reads the report.
  void gateNextReport(const std::string& lowText, int64_t budget) {
    fifo_ = reports_.nextReport(g_reportCounter.load());
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    helper_ = std::thread([this, lowText, budget] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!host().eventLog().contains(lowText)) {
        if (stop_.load() || std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      qdosSetChunkBudget(budget);
      int fd = open(fifo_.c_str(), O_RDONLY);
      if (fd < 0) return;
      char buffer[4096];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof buffer)) > 0) report_.append(buffer, static_cast<size_t>(got));
      close(fd);
    });
  }
  void joinHelper() {
    stop_.store(true);
    // Should the module never open the FIFO, a helper blocked in open() is
    // released by a writer that comes and goes.
    int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    helper_.join();
  }

  // Fills the workspace's Perm chunk and leaves one chunk in the Perm pool.
  void exhaustPerm() {
    full_ = fs()->FSGET(ws_, kChunkLimit - 24, 7, 4);
    drainPool(kPerm, 4);
  }

  ReportDir reports_;
  std::string fifo_;
  std::thread helper_;
  std::atomic<bool> stop_{false};
  std::string report_;
  void* full_ = nullptr;
};

TEST_F(ChunkRetryTest, RetryWithOneChunkServesTheAllocation) {
  exhaustPerm();
  qdosSetChunkBudget(0);
  gateNextReport("Permanent memory is low", 1);
  const uint64_t attempts = qdosChunkAllocAttempts();
  void* b = fs()->FSGET(ws_, 100, 7, 4);
  joinHelper();
  qdosSetChunkBudget(-1);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(qdosChunkAllocAttempts() - attempts, 2u);
  EXPECT_NE(report_.find("FSREPORT START"), std::string::npos);
  // The retry's chunk made two in the pool: one went out, the head stayed.
  EXPECT_EQ(freeChunksOf(kPerm), 1u);
  EXPECT_EQ(chunkCount(memoryOf(ws_)->store.chunks), 5u);
  expectConsistent();
}

// The module's choice for a pool that, after the retry, holds exactly the
// count asked for: it hands out every chunk, its head too.
TEST_F(ChunkRetryTest, PoolWithExactlyTheCountIsHandedOutWhole) {
  drainPool(kPerm, 4);
  qdosSetChunkBudget(0);
  gateNextReport("Permanent memory is low", 1);
  const size_t before = chunkCount(memoryOf(ws_)->store.chunks);
  EXPECT_EQ(AssignChunks(ownerOf(ws_), 2, 4), 1);
  joinHelper();
  qdosSetChunkBudget(-1);
  EXPECT_EQ(chunkCount(memoryOf(ws_)->store.chunks), before + 2);
  EXPECT_EQ(freeChunksOf(kPerm), 0u);
  EXPECT_EQ(g_pools.commonPool[kPerm], nullptr);
  expectConsistent();
  // The empty pool refills on the next hand-out.
  EXPECT_EQ(AssignChunks(ownerOf(ws_), 1, 4), 1);
  EXPECT_EQ(freeChunksOf(kPerm), 4u);
  expectConsistent();
}

// Fewer chunks than the count asked for: nothing is assigned.
TEST_F(ChunkRetryTest, PoolWithFewerThanTheCountAssignsNothing) {
  drainPool(kPerm, 4);
  qdosSetChunkBudget(0);
  gateNextReport("Permanent memory is low", 1);
  const size_t before = chunkCount(memoryOf(ws_)->store.chunks);
  EXPECT_EQ(AssignChunks(ownerOf(ws_), 3, 4), 0);
  joinHelper();
  qdosSetChunkBudget(-1);
  EXPECT_EQ(chunkCount(memoryOf(ws_)->store.chunks), before);
  EXPECT_EQ(freeChunksOf(kPerm), 2u);
  expectConsistent();
}

}  // namespace
}  // namespace qdmm::test
