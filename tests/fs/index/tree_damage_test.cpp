// A list change of a class that keeps its size index checks every tree node
// it will follow or rewrite before it writes anything: the member that
// leaves the tree (entered under its own size), the parent that names it and
// the spines it rotates down. A forged link or key in a free block's tree
// fields is refused with the operation's damage code; nothing of the
// owner's storage changes and nothing is written where a forged link points.
//
// Layout in the owner's Temp chunk (each allocation carved from the high end
// of the chunk's free block): F (free rest) | S | A | U | K, where U is a
// free 128-byte block, a node of the tree, between A and K in use.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <tuple>

#include "pools/probe.h"
#include "store/size_index.h"
#include "store/size_tree.h"
#include "support/index_policy.h"

namespace qdmm::test {
namespace {

using namespace block;
namespace tree = sizeindex::tree;

enum class Field { kParent, kLeft, kRight, kKeySize };

// The list change that takes U out of the tree.
enum class Change {
  kMergingRelease,  // A's release merges U into it (U's place and label go to the merged block)
  kGrowTakingWhole, // A's resize to A + U takes U whole
  kTakingSearch,    // an allocation of U's size takes U whole
};

struct ForgedCase {
  const char* name;
  Change change;
  Field field;
};
void PrintTo(const ForgedCase& c, std::ostream* os) { *os << c.name; }

class TreeDamageTest : public ModuleFixture, public ::testing::WithParamInterface<std::tuple<OwnerKind, ForgedCase>> {
 protected:
  static constexpr uint16_t kZone = 3;
  static constexpr uint32_t kUpper = 128;  // U's size: a tree node, not a 32-byte member

  // Every class keeps its index from its first search on and never drops it.
  IndexPolicyScope policy_{kAlwaysIndexed};

  void SetUp() override {
    ModuleFixture::SetUp();
    if (HasFatalFailure()) return;
    global_ = std::get<0>(GetParam()) == OwnerKind::Global;
    h_ = handleOf(std::get<0>(GetParam()));
    // Reads as a sound free 64-byte node (free, tags agreeing, entered under
    // its size) that no node names and that names none.
    writeTags(decoy(), 64, true);
    tree::setKeySize(decoy(), 64);
  }

  FreeStore& store() { return storeOf(h_); }
  sizeindex::SizeIndex* index() { return *ownerOf(h_).index; }
  int cls() { return store().zones.zone[kZone].chunkClass; }
  uint32_t overhead() const { return (global_ ? kGlobalLayout : kWorkspaceLayout).overhead; }
  Byte* get(uint32_t size) {
    void* body = fs()->FSGET(h_, size - overhead(), 1, kZone);
    EXPECT_NE(body, nullptr);
    return body == nullptr ? nullptr : blockOf(h_, body);
  }
  void release(Byte* b) { fs()->FSRLS(h_, bodyOf(h_, b)); }
  std::string code(const char* op, const char* suffix) const {
    return std::string(global_ ? "Global" : "") + op + suffix;
  }
  Byte* decoy() { return decoy_.data() + 16; }

  bool global_ = false;
  QdHandle h_ = nullptr;
  // Where a forged link points: a write through it would land here.
  alignas(16) std::array<Byte, 96> decoy_{};
};

TEST_P(TreeDamageTest, AForgedTreeFieldIsRefusedBeforeTheChangeThatDetachesTheNode) {
  const ForgedCase& c = std::get<1>(GetParam());
  Byte* keeper = get(64);
  Byte* u = get(kUpper);
  Byte* a = get(64);
  Byte* separator = get(64);
  ASSERT_EQ(u + kUpper, keeper);
  ASSERT_EQ(a + 64, u);
  ASSERT_EQ(separator + 64, a);
  release(u);  // its neighbours are in use: it enters the list and the tree alone
  ASSERT_TRUE(isFree(u));
  ASSERT_NE(index(), nullptr);
  ASSERT_TRUE(sizeindex::kept(*index(), cls())) << "the class keeps its index";
  ASSERT_EQ(tree::keySize(u), kUpper) << "U is a node of the tree";
  ASSERT_EQ(sizeindex::verify(*index(), store(), cls()), "");
  std::memset(bodyOf(h_, a), 0x5A, 64 - overhead());

  std::array<Byte, kUpper> intact;
  std::memcpy(intact.data(), u, kUpper);
  switch (c.field) {
    case Field::kParent: tree::setParent(u, decoy()); break;
    case Field::kLeft: tree::setLeft(u, decoy()); break;
    case Field::kRight: tree::setRight(u, decoy()); break;
    case Field::kKeySize: tree::setKeySize(u, kUpper - 32); break;
  }
  std::array<Byte, kUpper> forged;
  std::memcpy(forged.data(), u, kUpper);
  const std::array<Byte, 96> decoyBefore = decoy_;
  const StoreSnapshot before = StoreSnapshot::of(store());

  std::optional<qdhost::Signal> s;
  std::string expected;
  switch (c.change) {
    case Change::kMergingRelease:
      s = signalOf([&] { release(a); });
      expected = code("FSRLS", "03");
      break;
    case Change::kGrowTakingWhole:
      s = signalOf([&] { fs()->FSRESIZE(h_, bodyOf(h_, a), 64 + kUpper - overhead()); });
      expected = code("FSRESIZE", "04");
      break;
    case Change::kTakingSearch:
      s = signalOf([&] { get(kUpper); });
      expected = code("FSGET", "05");
      break;
  }
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code(), expected);
  EXPECT_EQ(s->route(), global_ ? qdhost::Route::Direct : qdhost::Route::Workspace);
  EXPECT_TRUE(StoreSnapshot::of(store()) == before) << "a refused change writes nothing";
  EXPECT_EQ(decoy_, decoyBefore) << "nothing written where the forged link points";
  EXPECT_EQ(std::memcmp(u, forged.data(), kUpper), 0) << "U is as it was forged";
  EXPECT_FALSE(isFree(a));
  const auto* body = static_cast<const uint8_t*>(bodyOf(h_, a));
  for (uint32_t i = 0; i < 64 - overhead(); ++i) ASSERT_EQ(body[i], 0x5A) << "byte " << i << " of A";

  std::memcpy(u, intact.data(), kUpper);  // mended: the index and the list agree again
  EXPECT_EQ(sizeindex::verify(*index(), store(), cls()), "");
  expectConsistent();
  release(a);
  release(separator);
  release(keeper);
  expectConsistent();
}

// Rows where only the check before the detach stands between the forged
// field and a write. The resize that takes U whole follows no other node;
// the search that takes it descends to U from above and stops there, never
// passing U's right child. The merging release also enters the merged block
// under U's label, a descent that passes U and goes right: only U's left
// spine is met by the detach's check alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, TreeDamageTest,
    ::testing::Combine(
        ::testing::Values(OwnerKind::Workspace, OwnerKind::Global),
        ::testing::Values(ForgedCase{"ReleaseLeftChild", Change::kMergingRelease, Field::kLeft},
                          ForgedCase{"ResizeParent", Change::kGrowTakingWhole, Field::kParent},
                          ForgedCase{"ResizeLeftChild", Change::kGrowTakingWhole, Field::kLeft},
                          ForgedCase{"ResizeRightChild", Change::kGrowTakingWhole, Field::kRight},
                          ForgedCase{"ResizeKeySize", Change::kGrowTakingWhole, Field::kKeySize},
                          ForgedCase{"SearchRightChild", Change::kTakingSearch, Field::kRight})),
    [](const auto& info) {
      return ownerKindName(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace qdmm::test
