/*
 * Runs the module in-process for each array test and checks afterwards that it gave everything
 * back. SetUp starts the host, fetches the interface tables and then makes the workspace; TearDown
 * undoes this in reverse. The helpers look past the array interface at the header, the block size
 * and the workspace record.
 */
#include "array_fixture.h"

#include <cstring>

#include "module/entry.h"
#include "module/version_query.h"
#include "qdos/qdos.h"

namespace arrays_test {

void ArrayTest::SetUp() {
  qdosSetSleepScale(0);
  ASSERT_TRUE(host_.useModule(modMain, modverQuery)) << host_.lastError();
  const qdhost::StepResult started = host_.start(100, 40);
  ASSERT_TRUE(started) << started.message;
  ar_ = host_.ar();
  fs_ = host_.fs();
  ASSERT_NE(ar_, nullptr);
  ASSERT_NE(fs_, nullptr);
  workspace_ = host_.createWorkspace();
  ASSERT_NE(workspace_, qdhost::Host::kNoWorkspace);
  h_ = host_.workspaceHandle(workspace_);
}

void ArrayTest::TearDown() {
  // A test that failed halfway may have left a budget at 0, so both limits are lifted before the
  // teardown calls.
  qdosSetChunkBudget(-1);
  qdosSetHeapBudget(-1);
  // SetUp may have stopped before it made a workspace.
  if (workspace_ != qdhost::Host::kNoWorkspace) {
    EXPECT_EQ(host_.destroyWorkspace(workspace_), 0);
  }
  const qdhost::StepResult stopped = host_.stop(0);
  EXPECT_TRUE(stopped) << stopped.message;
  EXPECT_EQ(qdosLiveChunks(), 0u);
  EXPECT_EQ(qdosLiveHeapBlocks(), 0u);
}

qdmm::WorkspaceMemory& ArrayTest::record() const {
  return *static_cast<qdmm::WorkspaceMemory*>(host_.moduleRecord(workspace_));
}

uint32_t ArrayTest::requestedBytes(void* data) const {
  return fs_->FSOSIZE(h_, static_cast<std::byte*>(data) - 24);
}

// Signals arrive as C++ exceptions; an exception of another type passes through.
std::optional<qdhost::Signal> ArrayTest::signalOf(const std::function<void()>& op) {
  try {
    op();
  } catch (const qdhost::Signal& s) {
    return s;
  }
  return std::nullopt;
}

std::vector<int32_t> ArrayTest::int32s(void** ref) const {
  std::vector<int32_t> values(static_cast<size_t>(ar_->ARCOUNT(h_, ref)));
  for (size_t i = 0; i < values.size(); ++i) {
    std::memcpy(&values[i], ar_->ARELEMENT(h_, ref, static_cast<int32_t>(i)), sizeof(int32_t));
  }
  return values;
}

}  // namespace arrays_test
