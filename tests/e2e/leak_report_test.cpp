// The leak report: with "LeakReport" on, the blocks a workspace or an owner
// module of the global pool still holds when it goes are logged by type
// (and owner); off, the event log is as it always was.
#include <gmock/gmock.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace qdmm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The event-log lines of the leak report, in order.
std::vector<std::string> leakLines(const std::vector<std::string>& events) {
  std::vector<std::string> lines;
  bool inReport = false;
  for (const std::string& e : events) {
    if (e.rfind("Leak report for ", 0) == 0) {
      inReport = true;
    } else if (!inReport || e.rfind("  ", 0) != 0) {
      inReport = false;
      continue;
    }
    lines.push_back(e);
  }
  return lines;
}

class LeakReportTest : public E2eTest {
 protected:
  void configure(qdhost::Host& h) override {
    if (setting_ != nullptr) h.config().set("MemoryManagement", "LeakReport", setting_);
    sql_ = h.addModule("Sql Engine");
    olap_ = h.addModule("Olap Engine");
  }

  // What a careless program leaves: in one workspace three blocks of type 7
  // (one of them a big chunk's, one a B-tree node), one of type 9 and one in zone 0 (the
  // server's zone-zero storage, not the module's), and a released block; in
  // the global pool 51 blocks of "Sql Engine" and two of "Olap Engine".
  uint32_t leaveBlocks() {
    const uint32_t id = newWorkspaceId();
    QdHandle h = host().workspaceHandle(id);
    EXPECT_NE(fs()->FSGET(h, 100, 7, 3), nullptr);
    EXPECT_NE(fs()->FSGET(h, 90, 7, 5), nullptr);
    EXPECT_NE(fs()->FSGET(h, 1u << 20, 7, 3), nullptr);
    EXPECT_NE(fs()->FSGET(h, 50, 9, 4), nullptr);
    EXPECT_NE(fs()->FSGET(h, 60, 9, 0), nullptr);
    fs()->FSRLS(h, fs()->FSGET(h, 400, 7, 3));
    QdHandle sql = host().globalHandle(sql_);
    for (int i = 0; i < 51; ++i) EXPECT_NE(fs()->FSGET(sql, 100, 7, 3), nullptr);
    QdHandle olap = host().globalHandle(olap_);
    EXPECT_NE(fs()->FSGET(olap, 1000, 8, 4), nullptr);
    EXPECT_NE(fs()->FSGET(olap, 2u << 20, 8, 3), nullptr);
    fs()->FSRLS(sql, fs()->FSGET(sql, 100, 7, 3));
    return id;
  }

  const char* setting_ = nullptr;
  uint32_t sql_ = 0, olap_ = 0;
};

TEST_F(LeakReportTest, OffByDefaultTheEventLogSaysNothingOfLeftBlocks) {
  start();
  const size_t before = host().events().size();
  host().destroyWorkspace(leaveBlocks());
  ASSERT_TRUE(host().stop(0));
  markStopped();
  EXPECT_THAT(leakLines(host().events()), IsEmpty());
  EXPECT_EQ(host().events().size(), before) << "destruction and tear-down log nothing";
  // The setting is read after every key but the sub-pool count.
  const auto reads = host().calls().of("readValue");
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[reads.size() - 2].texts.at(1), "LeakReport");
  EXPECT_EQ(reads.back().texts.at(1), "GlobalSubPools");
}

class LeakReportOnTest : public LeakReportTest {
 protected:
  LeakReportOnTest() { setting_ = "1"; }
};

TEST_F(LeakReportOnTest, NamesWhatEachOwnerStillHeldByType) {
  start();
  const uint32_t id = leaveBlocks();
  char head[96];
  std::snprintf(head, sizeof head, "Leak report for workspace 0X%X: 4 blocks, 1048816 bytes still allocated", id);
  host().destroyWorkspace(id);
  EXPECT_THAT(leakLines(host().events()),
              ElementsAre(head, "  type 7: 3 blocks, 1048766 bytes", "  type 9: 1 blocks, 50 bytes"));

  const size_t workspaceLines = leakLines(host().events()).size();
  ASSERT_TRUE(host().stop(0));
  markStopped();
  const std::vector<std::string> all = leakLines(host().events());
  const std::vector<std::string> global(all.begin() + static_cast<long>(workspaceLines), all.end());
  char sqlLine[96], olapLine[96];
  std::snprintf(sqlLine, sizeof sqlLine, "  owner Sql Engine (0X%X), type 7: 51 blocks, 5100 bytes", sql_);
  std::snprintf(olapLine, sizeof olapLine, "  owner Olap Engine (0X%X), type 8: 2 blocks, 2098152 bytes", olap_);
  EXPECT_THAT(global,
              ElementsAre("Leak report for the global pool: 53 blocks, 2103252 bytes still allocated", sqlLine, olapLine));
}

TEST_F(LeakReportOnTest, SaysNothingWhenEverythingWasReleased) {
  start();
  QdHandle h = newWorkspace();
  QdHandle sql = host().globalHandle(sql_);
  fs()->FSRLS(h, fs()->FSGET(h, 100, 7, 3));
  fs()->FSRLS(sql, fs()->FSGET(sql, 100, 7, 3));
  void* array = host().ar()->ARCREATE(h, 8, 4, 4, 3);
  host().ar()->ARFREE(h, &array);
  ASSERT_TRUE(host().stop(0));
  markStopped();
  EXPECT_THAT(leakLines(host().events()), IsEmpty());
}

// More kinds than the report has room for: the rest is counted together,
// and the totals still hold every block.
TEST_F(LeakReportOnTest, KindsPastItsRoomAreCountedTogether) {
  start();
  const uint32_t id = newWorkspaceId();
  QdHandle h = host().workspaceHandle(id);
  for (uint16_t type = 1; type <= 130; ++type) ASSERT_NE(fs()->FSGET(h, 10, type, 3), nullptr);
  host().destroyWorkspace(id);
  const std::vector<std::string> lines = leakLines(host().events());
  ASSERT_EQ(lines.size(), 1u + 128u + 1u);
  char head[96];
  std::snprintf(head, sizeof head, "Leak report for workspace 0X%X: 130 blocks, 1300 bytes still allocated", id);
  EXPECT_EQ(lines.front(), head);
  // Which 128 kinds keep their own line depends on the walk; each is one
  // block, and they come in type order.
  int lastType = 0;
  for (size_t i = 1; i <= 128; ++i) {
    int type = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "  type %d:", &type), 1) << lines[i];
    EXPECT_EQ(lines[i], "  type " + std::to_string(type) + ": 1 blocks, 10 bytes");
    EXPECT_GT(type, lastType);
    lastType = type;
  }
  EXPECT_EQ(lines.back(), "  other owners and types: 2 blocks, 20 bytes");
}

}  // namespace
}  // namespace qdmm::e2e
