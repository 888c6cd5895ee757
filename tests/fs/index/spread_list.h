// A workspace whose Temp list holds many free blocks of 16 sizes, each held
// apart from the next by a block in use, and a probe that checks FSGET's
// block against the walk of that list: the fixture of the tests of when a
// class keeps its index or its size census.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "block/block.h"
#include "indexed_heap.h"
#include "support/module_fixture.h"

namespace qdmm::test {

class SpreadListFixture : public ModuleFixture {
 protected:
  static constexpr uint16_t kZone = 3;
  static constexpr uint32_t kProbe = 72;      // a 96-byte block: no free block below fits it exactly
  static constexpr uint32_t kSeparator = 40;  // a 64-byte block that keeps two free blocks apart

  void SetUp() override {
    ModuleFixture::SetUp();
    h_ = newWorkspace();
    cls_ = store().zones.zone[kZone].chunkClass;
  }
  void TearDown() override {
    for (void* b : held_) fs()->FSRLS(h_, b);
    ModuleFixture::TearDown();
  }

  FreeStore& store() { return memoryOf(h_)->store; }
  // A workspace gets its index with its first walk at length.
  sizeindex::SizeIndex* index() { return memoryOf(h_)->index; }

  // count free blocks of 128 to 1,088 bytes, each held apart from the next
  // by a block in use, released in an order that is not their address order.
  std::vector<void*> spreadFreeBlocks(uint32_t count) {
    std::vector<void*> freed;
    for (uint32_t i = 0; i < count; ++i) {
      freed.push_back(fs()->FSGET(h_, 104 + 64 * (i * 7 % 16), 1, kZone));
      held_.push_back(fs()->FSGET(h_, kSeparator, 1, kZone));
    }
    for (size_t i = 0; i < freed.size(); i += 2) fs()->FSRLS(h_, freed[i]);
    for (size_t i = 1; i < freed.size(); i += 2) fs()->FSRLS(h_, freed[i]);
    return freed;
  }

  // One probe: FSGET's block must be the high end of the block the walk of
  // the list picks; released again at once. checked: the checker agrees after.
  void probe(bool checked = true) {
    using namespace block;
    const ZoneEntry& z = store().zones.zone[kZone];
    const auto need = static_cast<uint32_t>(requiredSize(kProbe, kWorkspaceLayout, z.minBlockSize));
    Byte* walked = walkSearch(store(), kZone, need, blockLimitOfClass(cls_));
    ASSERT_NE(walked, nullptr);
    Byte* const expected = walked + (blockSize(walked) - need);  // the split hands out the high end
    void* body = fs()->FSGET(h_, kProbe, 1, kZone);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(blockOfBody(body, kWorkspaceLayout), expected);
    fs()->FSRLS(h_, body);
    if (checked) {
      EXPECT_EQ(check::workspace(*memoryOf(h_)), "");
    }
  }

  QdHandle h_ = nullptr;
  int cls_ = 0;
  std::vector<void*> held_;
};

}  // namespace qdmm::test
