// The module started with the global pool split into a chosen number of
// sub-pools, and worker threads that keep the sub-pool they were given
// across calls. Tests read which sub-pool a block belongs to in two ways
// that must agree: the sub-pool its header names (block::subPoolOf) and the
// sub-pool whose chunk list holds it (holdingSubPool).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pools/probe.h"
#include "support/worker_thread.h"

namespace qdmm::test {

class SubPoolFixture : public ModuleFixture {
 protected:
  // "GlobalSubPools" as the configuration gives it, and any other keys of
  // the MemoryManagement section.
  std::string subPools_ = "4";
  std::map<std::string, std::string> memorySettings_;

  void configure(qdhost::Host& host) override {
    host.config().set("MemoryManagement", "GlobalSubPools", subPools_);
    for (const auto& [key, value] : memorySettings_) host.config().set("MemoryManagement", key, value);
  }

  void TearDown() override {
    // The threads end while the module still runs, so their key
    // destructors count them out of their sub-pools.
    for (auto& w : workers_) w->stop();
    ModuleFixture::TearDown();
  }

  QdHandle global() {
    if (global_ == nullptr) global_ = host().globalHandle(host().addModule("Sql Engine"));
    return global_;
  }

  // n new worker threads, started one after another; each is given its
  // sub-pool by its first call. With no thread given one before, they are
  // given sub-pools 0, 1, ..., n - 1 in turn (the one that serves the fewest
  // threads, ties going round), which is asserted.
  void startWorkers(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      workers_.push_back(std::make_unique<WorkerThread>());
      ASSERT_EQ(workers_.back()->run([] { return threadSubPool(); }), i) << "worker " << i;
    }
  }
  WorkerThread& worker(uint32_t i) { return *workers_.at(i); }

  static Byte* globalBlock(void* body) { return block::blockOfBody(body, block::kGlobalLayout); }
  static int32_t namedSubPool(void* body) { return block::subPoolOf(globalBlock(body)); }

  // The sub-pool whose chunk list (regular or big chunks) holds the block
  // of body, or -1. It takes no lock: only while no other thread changes
  // the pools.
  static int32_t holdingSubPool(const void* body) {
    for (uint32_t i = 0; i < subPoolCount(); ++i)
      for (ChunkDescriptor* d : descriptors(g_subPools[i].store.chunks))
        if (chunklist::holds(d, body)) return static_cast<int32_t>(i);
    return -1;
  }
  static ChunkDescriptor* chunkHolding(const void* body) {
    for (uint32_t i = 0; i < subPoolCount(); ++i)
      for (ChunkDescriptor* d : descriptors(g_subPools[i].store.chunks))
        if (chunklist::holds(d, body)) return d;
    return nullptr;
  }

  std::vector<std::unique_ptr<WorkerThread>> workers_;
  QdHandle global_ = nullptr;
};

// A SubPoolFixture over a table of cases, each giving its "GlobalSubPools"
// setting (Case::setting). A test that needs more overrides configure and
// calls this one.
template <class Case>
class SubPoolCases : public SubPoolFixture, public ::testing::WithParamInterface<Case> {
 protected:
  void configure(qdhost::Host& host) override {
    subPools_ = this->GetParam().setting;
    SubPoolFixture::configure(host);
  }
};

}  // namespace qdmm::test
