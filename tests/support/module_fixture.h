// A test fixture that runs the memory manager in-process through the host,
// the way the server drives it, and checks after every test that the pools
// are consistent and every chunk went back to the OS.
//
//   class MyTest : public qdmm::test::ModuleFixture {};
//   TEST_F(MyTest, Something) {
//     QdHandle h = newWorkspace();
//     void* b = fs()->FSGET(h, 100, 7, 3);
//     expectConsistent();
//   }
//
// Override configure() to set configuration values or faults before start,
// and set startModule_ = false to drive the lifecycle by hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "diag/check.h"
#include "fs/workspace_memory.h"
#include "global/global_pool.h"
#include "module/entry.h"
#include "module/version_query.h"
#include "qdhost/host.h"
#include "qdos/qdos.h"

namespace qdmm::test {

// The two kinds of owner a test may run against: a workspace, or the global
// pool through a module's global handle.
enum class OwnerKind { Workspace, Global };
inline std::string ownerKindName(OwnerKind k) { return k == OwnerKind::Workspace ? "Workspace" : "Global"; }
inline void PrintTo(OwnerKind k, std::ostream* os) { *os << ownerKindName(k); }

class ModuleFixture : public ::testing::Test {
 protected:
  // Node sizes given to FSBTREESIZE at start (0 = do not call it).
  uint32_t largeNode_ = 100;
  uint32_t smallNode_ = 40;
  bool startModule_ = true;

  virtual void configure(qdhost::Host&) {}

  void SetUp() override {
    qdosSetSleepScale(0);
    qdosSetChunkBudget(-1);
    qdosSetHeapBudget(-1);
    host_ = std::make_unique<qdhost::Host>();
    configure(*host_);
    ASSERT_TRUE(host_->useModule(modMain, modverQuery)) << host_->lastError();
    if (!startModule_) return;
    qdhost::StepResult r = largeNode_ != 0 ? host_->start(largeNode_, smallNode_) : host_->start();
    ASSERT_TRUE(r) << r.message;
    started_ = true;
  }

  void TearDown() override {
    qdosSetChunkBudget(-1);
    qdosSetHeapBudget(-1);
    if (started_) {
      expectConsistent();
      qdhost::StepResult r = host_->stop(0);
      EXPECT_TRUE(r) << r.message;
    }
    host_.reset();
    if (expectAllReturned_) {
      EXPECT_EQ(qdosLiveChunks(), 0u) << "chunks left with the OS stand-in";
      EXPECT_EQ(qdosLiveHeapBlocks(), 0u) << "descriptors left on the heap";
    }
  }

  qdhost::Host& host() { return *host_; }
  const QdFsInterface* fs() { return host_->fs(); }
  const QdArInterface* ar() { return host_->ar(); }

  QdHandle newWorkspace() {
    uint32_t id = host_->createWorkspace();
    EXPECT_NE(id, qdhost::Host::kNoWorkspace);
    return host_->workspaceHandle(id);
  }
  WorkspaceMemory* memoryOf(QdHandle h) { return workspaceOf(h); }
  // A new workspace, or the global handle of a new module.
  QdHandle handleOf(OwnerKind k) {
    return k == OwnerKind::Global ? host_->globalHandle(host_->addModule("Sql Engine")) : newWorkspace();
  }

  // The invariant checker over the common pools, the global pool and every
  // workspace the host knows.
  void expectConsistent() {
    EXPECT_EQ(check::all(), "");
    for (uint32_t id : host_->workspaceIds()) {
      auto* ws = static_cast<WorkspaceMemory*>(host_->moduleRecord(id));
      if (ws != nullptr) {
        EXPECT_EQ(check::workspace(*ws), "") << "workspace " << id;
      }
    }
  }

  bool hasEvent(const std::string& text) {
    for (const std::string& e : host_->events())
      if (e == text) return true;
    return false;
  }

  // Tests that leave memory behind on purpose (set-up failures) say so.
  bool expectAllReturned_ = true;
  bool started_ = false;
  std::unique_ptr<qdhost::Host> host_;
};

}  // namespace qdmm::test
