// The descriptor list rules that every chunk list follows (common pools,
// workspace chunk lists, the global pool's list): append at the tail without
// moving the head; removing the head moves it to its predecessor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pools/chunk_descriptor.h"

namespace qdmm {
namespace {

struct SmallList {
  ChunkDescriptor d[4]{};
  ChunkDescriptor* head = nullptr;

  explicit SmallList(int n) {
    for (int i = 0; i < n; ++i) chunklist::append(head, &d[i]);
  }
  char name(const ChunkDescriptor* x) const { return static_cast<char>('a' + (x - d)); }

  // The list from its head along next, checked against the prev links.
  std::string order() const {
    std::string out;
    if (head == nullptr) return out;
    const ChunkDescriptor* x = head;
    do {
      if (x->next->prev != x) return out + "!broken";
      out += name(x);
      x = x->next;
    } while (x != head && out.size() < 10);
    return out;
  }
};

TEST(ChunkListTest, AppendAddsAtTheTailAndKeepsTheHead) {
  SmallList l(0);
  chunklist::append(l.head, &l.d[0]);
  EXPECT_EQ(l.head, &l.d[0]);
  EXPECT_EQ(l.d[0].next, &l.d[0]);
  EXPECT_EQ(l.d[0].prev, &l.d[0]);

  chunklist::append(l.head, &l.d[1]);
  chunklist::append(l.head, &l.d[2]);
  EXPECT_EQ(l.head, &l.d[0]);
  EXPECT_EQ(l.order(), "abc");
  EXPECT_EQ(l.head->prev, &l.d[2]) << "the newest descriptor sits just before the head";
}

struct RemoveCase {
  int length;
  int removed;
  std::string order;  // from the head afterwards; empty: the list is empty
};

void PrintTo(const RemoveCase& c, std::ostream* os) { *os << "remove " << c.removed << " of " << c.length; }

class ChunkListRemoveTest : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(ChunkListRemoveTest, RemovingFollowsTheListRules) {
  const RemoveCase& c = GetParam();
  SmallList l(c.length);
  chunklist::remove(l.head, &l.d[c.removed]);
  if (c.order.empty()) {
    EXPECT_EQ(l.head, nullptr);
  } else {
    EXPECT_EQ(l.order(), c.order);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkListRemoveTest,
    ::testing::Values(RemoveCase{1, 0, ""},     // the only element: the list is empty
                      RemoveCase{2, 0, "b"},    // the head: the head moves to its prev
                      RemoveCase{3, 0, "cb"},   // the head of three: c (its prev) leads
                      RemoveCase{3, 1, "ac"},   // a middle element: the head stays
                      RemoveCase{3, 2, "ab"}),  // the tail: the head stays
    [](const auto& info) {
      return "Len" + std::to_string(info.param.length) + "Remove" + std::to_string(info.param.removed);
    });

TEST(ChunkListTest, AppendAfterTheHeadMovedGoesBeforeTheNewHead) {
  SmallList l(3);
  chunklist::remove(l.head, &l.d[0]);  // head is now c
  chunklist::append(l.head, &l.d[3]);
  EXPECT_EQ(l.order(), "cbd");
}

}  // namespace
}  // namespace qdmm
