// The end-to-end fixture: the real libqdmemmgr.so, loaded by the host the way
// the server loads it, with the qdos controls of the very instance the module
// uses. After every test the host's workspace-manager books must balance and,
// once the module is torn down and the host gone, every chunk and descriptor
// must be back with the OS stand-in.
//
//   class MyTest : public qdmm::e2e::E2eTest {};
//   TEST_F(MyTest, Something) {
//     start();
//     QdHandle h = newWorkspace();
//     void* b = fs()->FSGET(h, 100, 7, 3);
//   }
//
// Override configure() to set configuration values or add modules before the
// module is loaded (module ids are handed out in the order modules become
// known). A test that tears the module down itself calls markStopped().
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fs/workspace_memory.h"
#include "qdhost/host.h"
#include "qdos/qdos.h"
#include "support/report_dir.h"

namespace qdmm::e2e {

using test::ReportDir;

class E2eTest : public ::testing::Test {
 protected:
  virtual void configure(qdhost::Host&) {}

  void SetUp() override {
    qdosSetSleepScale(0);
    qdosSetChunkBudget(-1);
    qdosSetHeapBudget(-1);
    host_ = std::make_unique<qdhost::Host>();
    configure(*host_);
    const char* path = std::getenv("QDMM_MODULE_PATH");
    ASSERT_NE(path, nullptr) << "QDMM_MODULE_PATH is not set";
    ASSERT_TRUE(host_->loadModule(path)) << host_->lastError();
  }

  void TearDown() override {
    qdosSetChunkBudget(-1);
    qdosSetHeapBudget(-1);
    if (running_) {
      qdhost::StepResult r = host_->stop(0);
      EXPECT_TRUE(r) << r.message;
    }
    EXPECT_EQ(host_->workspaces().liveAllocations(), 0u) << "WorkspaceMemory records not given back";
    EXPECT_EQ(host_->workspaces().outstandingSlotUses(), 0) << "wmGetSlots without wmReleaseSlots";
    EXPECT_EQ(host_->workspaces().strayReleases(), 0u);
    EXPECT_EQ(host_->workspaces().strayFrees(), 0u);
    host_.reset();
    EXPECT_EQ(qdosLiveChunks(), 0u) << "chunks left with the OS stand-in";
    EXPECT_EQ(qdosLiveHeapBlocks(), 0u) << "descriptors left on the heap";
  }

  // The server's start: modMain ... modConstruct, FSBTREESIZE.
  void start(uint32_t largeNode = 100, uint32_t smallNode = 40) {
    qdhost::StepResult r = host_->start(largeNode, smallNode);
    ASSERT_TRUE(r) << r.message;
    running_ = true;
  }
  // The module was torn down (or never constructed) by the test itself.
  void markStopped() { running_ = false; }

  qdhost::Host& host() { return *host_; }
  const QdFsInterface* fs() { return host_->fs(); }
  const QdModuleInterface* mi() { return host_->moduleInterface(); }
  const QdWorkspaceInterface* wi() { return host_->workspaceInterface(); }

  uint32_t newWorkspaceId() {
    uint32_t id = host_->createWorkspace();
    EXPECT_NE(id, qdhost::Host::kNoWorkspace);
    return id;
  }
  QdHandle newWorkspace() { return host_->workspaceHandle(newWorkspaceId()); }

  // The module's record of a workspace (its layout is fs/workspace_memory.h).
  WorkspaceMemory* record(uint32_t id) { return static_cast<WorkspaceMemory*>(host_->moduleRecord(id)); }
  WorkspaceMemory* record(QdHandle h) { return record(headerOf(h)->ownerId); }

  size_t eventCount(const std::string& text) const {
    size_t n = 0;
    for (const std::string& e : host_->events()) n += e == text ? 1 : 0;
    return n;
  }
  bool hasEvent(const std::string& text) const { return eventCount(text) > 0; }

  // Runs f and answers the Signal it ended with; fails the test when f
  // returned normally.
  template <class F>
  qdhost::Signal signalOf(F f) {
    try {
      f();
    } catch (const qdhost::Signal& s) {
      return s;
    }
    ADD_FAILURE() << "no signal";
    return qdhost::Signal(qdhost::Route::Direct, qdhost::SignalKind::Error, "<none>", 0, nullptr);
  }

  std::unique_ptr<qdhost::Host> host_;
  bool running_ = false;
};

// The value of a "<label>: <number>" line of a report file, or -1.
inline long reportNumber(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + label.size(), nullptr, 10);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Slot 16 with a request record: code 0 = no argument (the workspace's own
// report), otherwise the 16-bit report code as its one argument.
inline void requestReport(const QdFsInterface* fs, QdHandle h, uint16_t code) {
  QdReportRequest request{};
  const void* args[1] = {&code};
  const void* const* list = args;
  request.argCount = code != 0 ? 1 : 0;
  std::memcpy(request.argList, &list, sizeof list);
  fs->FSREPORT(h, &request);
}

}  // namespace qdmm::e2e
