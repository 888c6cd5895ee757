// The report on a damaged chunk: the walk of a chunk ends at the first block
// whose size word cannot be sound, the blocks below it are still tallied,
// and the report is completed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "block/block.h"
#include "report_fixture.h"

namespace qdmm::test {
namespace {

using namespace block;

class ReportDamageTest : public ReportFixture {};

// The Temp chunk holds F (free, 1920) | B 64 | A 64. B's head size word is
// overwritten with an odd size, and the word that size would lead to reads
// as a 32-byte block in use: a walk that stepped by B's size would tally B
// and that phantom, from a misaligned address. The walk must stop at B.
TEST_F(ReportDamageTest, AChunksWalkEndsAtASizeOffTheGranule) {
  QdHandle h = newWorkspace();
  void* a = fs()->FSGET(h, 40, 7, 3);
  void* b = fs()->FSGET(h, 40, 7, 3);
  Byte* B = workspaceBlock(b);
  ASSERT_EQ(B + 64, workspaceBlock(a));
  const uint32_t sound = sizeWord(B);
  store<uint32_t>(B, makeSizeWord(33, false));
  store<uint32_t>(B + 33, makeSizeWord(32, false));
  request(h);
  store<uint32_t>(B, sound);
  fs()->FSRLS(h, b);
  fs()->FSRLS(h, a);

  const auto text = report(1);
  ASSERT_TRUE(text.has_value());
  // Free: the Temp chunk's 1920 below B, and the Perm, LargeBtree and
  // SmallBtree chunks whole (1024 + 640 + 384).
  const size_t types = text->find("    ----   -----------    -----\n");
  const size_t zones = text->find("\n    ZONE");
  ASSERT_NE(types, std::string::npos);
  ASSERT_NE(zones, std::string::npos);
  EXPECT_EQ(text->substr(types, zones - types), "    ----   -----------    -----\n    FREE          3968        4\n");
  EXPECT_NE(text->find("    Total Bytes Allocated for this workspace: 0\n"), std::string::npos);
  EXPECT_TRUE(text->ends_with("\n* * * * * * * FSREPORT END * * * * * * *\n\n"));
}

}  // namespace
}  // namespace qdmm::test
