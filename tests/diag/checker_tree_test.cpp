// The invariant checker over a size index's tree whose links a stray write
// forged: it follows a node link only once the chunk map bounds the node,
// so a link to a wild address, or null where a node is, is reported as
// damage of the class's index instead of being read through.
//
// The owner's Temp list holds many free blocks of 128 bytes and more, each
// held apart from the next by a block in use: every one is a node of the
// tree of its size.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "pools/probe.h"
#include "store/size_index.h"
#include "store/size_tree.h"
#include "support/index_policy.h"

namespace qdmm::test {
namespace {

using namespace block;
namespace tree = sizeindex::tree;

enum class Field { kLeft, kRight, kParent };

struct ForgedLink {
  const char* name;
  Field field;
  // What the link is set to, given a block in use of the owner's.
  std::function<Byte*(Byte* inUse)> value;
  const char* reported;  // a part of the checker's message
};
void PrintTo(const ForgedLink& c, std::ostream* os) { *os << c.name; }

alignas(64) Byte g_static[64];  // mapped memory of no chunk

Byte* wild(uintptr_t a) { return reinterpret_cast<Byte*>(a); }

const ForgedLink kForgedLinks[] = {
    {"LeftWild", Field::kLeft, [](Byte*) { return wild(0x10); }, "outside the module's chunks"},
    {"RightWild", Field::kRight, [](Byte*) { return wild(0x10); }, "outside the module's chunks"},
    {"ParentWild", Field::kParent, [](Byte*) { return wild(0x10); }, "size index of class"},
    {"LeftHighestAddress", Field::kLeft, [](Byte*) { return wild(0xFFFFFFFFFFF0); }, "outside the module's chunks"},
    {"RightIntoStaticData", Field::kRight, [](Byte*) { return g_static; }, "outside the module's chunks"},
    {"LeftIntoABlockInUse", Field::kLeft, [](Byte* inUse) { return inUse; }, "not a free list member"},
    {"LeftNull", Field::kLeft, [](Byte*) { return nullptr; }, "missing from the tree"},
    {"RightNull", Field::kRight, [](Byte*) { return nullptr; }, "missing from the tree"},
    {"ParentNull", Field::kParent, [](Byte*) { return nullptr; }, "size index of class"},
};

class CheckerTreeTest : public ModuleFixture, public ::testing::WithParamInterface<std::tuple<OwnerKind, ForgedLink>> {
 protected:
  static constexpr uint16_t kZone = 3;
  static constexpr uint32_t kNodes = 256;  // 16 of each of the 16 sizes: each size's tree has inner nodes

  IndexPolicyScope policy_{kAlwaysIndexed};

  uint32_t overhead() const { return layoutOf(h_).overhead; }
  Byte* get(uint32_t size) {
    void* body = fs()->FSGET(h_, size - overhead(), 1, kZone);
    EXPECT_NE(body, nullptr);
    return body == nullptr ? nullptr : blockOf(h_, body);
  }
  std::string verdict() {
    return std::get<0>(GetParam()) == OwnerKind::Global ? check::all() : check::workspace(*memoryOf(h_));
  }
  // A node other than its tree's root that has both children.
  static Byte* innerNode(const std::vector<Byte*>& nodes) {
    for (Byte* n : nodes)
      if (tree::parent(n) != nullptr && tree::left(n) != nullptr && tree::right(n) != nullptr) return n;
    return nullptr;
  }

  QdHandle h_ = nullptr;
};

TEST_P(CheckerTreeTest, ReportsAForgedLinkWithoutFollowingIt) {
  const ForgedLink& c = std::get<1>(GetParam());
  h_ = handleOf(std::get<0>(GetParam()));
  std::vector<Byte*> freed, held;
  for (uint32_t i = 0; i < kNodes; ++i) {
    freed.push_back(get(128 + 32 * (i * 7 % 16)));
    held.push_back(get(64));
  }
  for (Byte* b : freed) fs()->FSRLS(h_, bodyOf(h_, b));
  const int cls = storeOf(h_).zones.zone[kZone].chunkClass;
  sizeindex::SizeIndex* index = *ownerOf(h_).index;
  ASSERT_NE(index, nullptr);
  ASSERT_TRUE(sizeindex::kept(*index, cls)) << "the class keeps its index";
  ASSERT_EQ(verdict(), "") << "the tree is sound before the forgery";
  Byte* n = innerNode(freed);
  ASSERT_NE(n, nullptr) << "the tree has a node with a parent and two children";

  std::array<Byte, 64> intact;
  std::memcpy(intact.data(), n, intact.size());
  Byte* const to = c.value(held[0]);
  switch (c.field) {
    case Field::kLeft: tree::setLeft(n, to); break;
    case Field::kRight: tree::setRight(n, to); break;
    case Field::kParent: tree::setParent(n, to); break;
  }
  const std::string found = verdict();
  EXPECT_NE(found.find("size index of class"), std::string::npos) << found;
  EXPECT_NE(found.find(c.reported), std::string::npos) << "expected \"" << c.reported << "\", the checker said \""
                                                       << found << "\"";

  std::memcpy(n, intact.data(), intact.size());
  EXPECT_EQ(verdict(), "") << "sound again once the link is mended";
  for (Byte* b : held) fs()->FSRLS(h_, bodyOf(h_, b));
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckerTreeTest,
                         ::testing::Combine(::testing::Values(OwnerKind::Workspace, OwnerKind::Global),
                                            ::testing::ValuesIn(kForgedLinks)),
                         [](const auto& info) {
                           return ownerKindName(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace qdmm::test
