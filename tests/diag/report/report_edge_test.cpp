// The report's edge cases: where files go and how they are numbered, the gate
// on explicit full reports, how odd header words are tallied, what the
// module directory leaves in its buffer, workspaces without a record, empty
// pools, and the one report per shortage episode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diag/report.h"
#include "pools/common_pool.h"
#include "pools/locks.h"
#include "report_fixture.h"

namespace qdmm::test {
namespace {

constexpr const char* kStart = "\n* * * * * * * FSREPORT START * * * * * * *\n";
constexpr const char* kEnd = "\n* * * * * * * FSREPORT END * * * * * * *\n\n";

// The text between two markers of a report (empty when either is missing).
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t a = text.find(from);
  if (a == std::string::npos) return "";
  const size_t b = text.find(to, a + from.size());
  if (b == std::string::npos) return "";
  return text.substr(a + from.size(), b - a - from.size());
}

size_t countOf(const std::vector<std::string>& events, const std::string& text) {
  return static_cast<size_t>(std::count(events.begin(), events.end(), text));
}

class ReportEdgeTest : public ReportFixture {};

// --- where the file goes and its number -------------------------------------

TEST_F(ReportEdgeTest, AFailedOpenUsesUpItsNumber) {
  QdHandle h = newWorkspace();
  const std::string saved = g_settings.reportPath;
  const std::string notADir = dir_ + "/plain-file";
  ASSERT_TRUE(std::ofstream(notADir).good());
  // Reports 2 and 4 cannot be opened: a directory that does not exist, and
  // a "directory" that is a regular file. Full reports, so that a failed
  // open must also give the report lock back.
  request(h);
  for (const std::string& bad : {dir_ + "/missing", notADir}) {
    ASSERT_LT(bad.size(), sizeof g_settings.reportPath);
    std::snprintf(g_settings.reportPath, sizeof g_settings.reportPath, "%s", bad.c_str());
    request(h, QD_REPORT_FULL);
    std::snprintf(g_settings.reportPath, sizeof g_settings.reportPath, "%s", saved.c_str());
    request(h, 7);
  }
  // The failed full reports left the flag down and the lock free (a lock
  // still held would hang this full report).
  EXPECT_EQ(g_locks.reportInProgress.load(), 0);
  request(h, QD_REPORT_FULL);
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(filesInDirectory(),
            (std::vector<std::string>{"fsreport_" + pid + "_1.log", "fsreport_" + pid + "_3.log",
                                      "fsreport_" + pid + "_5.log", "fsreport_" + pid + "_6.log", "plain-file"}));
}

TEST_F(ReportEdgeTest, AnExistingFileIsKeptAndTheReportTakesTheNextNumber) {
  QdHandle h = newWorkspace();
  const std::string earlier(10000, '#');
  {
    std::ofstream old(reportFile(1));
    old << earlier;
  }
  request(h);
  request(h);
  EXPECT_EQ(report(1), earlier) << "an earlier file was written over";
  const auto text = report(2);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text, report(3));
  EXPECT_FALSE(report(4).has_value());
}

// The report's directory comes from FSReportPath, else EventLogPath; with
// neither there is no report at all, also not from a shortage.
struct PathCase {
  const char* name;
  const char* key;  // the key that names the directory; null: none
  bool written;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class ReportPathTest : public ReportFixture, public ::testing::WithParamInterface<PathCase> {
 protected:
  void configure(qdhost::Host& host) override {
    ReportFixture::configure(host);
    host.config().erase("I/O Management", "FSReportPath");
    if (GetParam().key != nullptr) host.config().set("I/O Management", GetParam().key, dir_);
  }
};

TEST_P(ReportPathTest, ReportsGoToTheConfiguredDirectoryOrNowhere) {
  QdHandle h = newWorkspace();
  request(h, QD_REPORT_FULL);
  // A shortage: Perm chunks of 1040 bytes hold one 900-byte block each.
  qdosSetChunkBudget(0);
  std::vector<void*> blocks;
  while (void* b = fs()->FSGET(h, 900, QD_TYPE_NO_SIGNAL, 4)) blocks.push_back(b);
  qdosSetChunkBudget(-1);
  EXPECT_EQ(countOf(host().events(), lowMemoryText(kPerm)), 1u);
  for (void* b : blocks) fs()->FSRLS(h, b);

  const std::string pid = std::to_string(getpid());
  if (GetParam().written) {
    EXPECT_EQ(filesInDirectory(),
              (std::vector<std::string>{"fsreport_" + pid + "_1.log", "fsreport_" + pid + "_2.log"}));
  } else {
    EXPECT_TRUE(filesInDirectory().empty());
    EXPECT_FALSE(std::filesystem::exists("/fsreport_" + pid + "_1.log"));
    EXPECT_FALSE(std::filesystem::exists("fsreport_" + pid + "_1.log"));
    EXPECT_EQ(g_reportCounter.load(), 1u) << "no file was even tried";
  }
}

INSTANTIATE_TEST_SUITE_P(Directory, ReportPathTest,
                         ::testing::Values(PathCase{"FSReportPath", "FSReportPath", true},
                                           PathCase{"EventLogPath", "EventLogPath", true},
                                           PathCase{"None", nullptr, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the gate on explicit full reports -------------------------------------

TEST_F(ReportEdgeTest, TheGateHoldsBackOnlyExplicitFullReports) {
  struct Case {
    uint32_t queryFlag;
    uint32_t workspaceFlag;
    uint16_t code;
    bool written;
  };
  const Case cases[] = {
      {1, 0, QD_REPORT_FULL, false},
      {0, 0, QD_REPORT_FULL, true},
      {1, 1, QD_REPORT_FULL, true},
      {2, 0, QD_REPORT_FULL, true},
      {1, 2, QD_REPORT_FULL, true},
      {1, 0, QD_REPORT_WORKSPACE, true},
      {1, 0, 7, true},
      {1, 0, QD_REPORT_FULL, false},
  };
  QdHandle h = newWorkspace();
  uint32_t next = 1;  // the number the next written report must get
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "queryFlag " << c.queryFlag << ", workspaceFlag " << c.workspaceFlag << ", code "
                                    << c.code);
    host().config().queryFlagCue().reset();
    host().config().queryFlagCue().answerAlways(c.queryFlag);
    host().status().flagCue().reset();
    host().status().flagCue().answerAlways(c.workspaceFlag);
    const size_t before = filesInDirectory().size();
    request(h, c.code);
    if (c.written) {
      EXPECT_TRUE(report(next).has_value()) << "expected report " << next;
      ++next;
    }
    EXPECT_EQ(filesInDirectory().size(), before + (c.written ? 1 : 0));
  }
  // A held-back report did not use up a number.
  host().config().queryFlagCue().reset();
  request(h, QD_REPORT_FULL);
  EXPECT_TRUE(report(next).has_value());
  EXPECT_EQ(filesInDirectory().size(), next);
}

// --- what the tallies make of odd header words -------------------------------

TEST_F(ReportEdgeTest, OddTypesAndZonesAreTalliedAsUnknown) {
  struct Case {
    uint32_t size;
    uint16_t type;
    uint16_t zoneWord;  // written into the header after FSGET in zone 4
  };
  // zone -1 counts as zone 0; 7, 9 and -2 are outside 0..6; types 0, 267 and
  // 65535 are outside 1..266.
  const Case cases[] = {
      {11, 0, 0xFFFF}, {13, 267, 9}, {17, 1, 7}, {19, 266, 4}, {23, 65535, 0xFFFE}, {29, 266, 6},
  };
  QdHandle h = newWorkspace();
  std::vector<void*> blocks;
  for (const Case& c : cases) {
    void* b = fs()->FSGET(h, c.size, c.type, 4);
    block::setZone(workspaceBlock(b), c.zoneWord);
    blocks.push_back(b);
  }
  request(h);
  for (void* b : blocks) block::setZone(workspaceBlock(b), 4);
  for (void* b : blocks) fs()->FSRLS(h, b);

  const auto text = report(1);
  ASSERT_TRUE(text.has_value());
  // Free: the Perm chunk's 1024 bytes less 6 blocks of 64 (sizes up to 40
  // round to 64), and the other three chunks whole.
  EXPECT_EQ(between(*text, "    ----   -----------    -----\n", "\n    ZONE"),
            "    UNKNOWN         47        3\n"
            "       1            17        1\n"
            "     266            48        2\n"
            "    FREE          3712        4\n");
  EXPECT_EQ(between(*text, "    ----          ----    -----\n", "\n    Total Bytes"),
            "       0            11        1\n"
            "       4            19        1\n"
            "       6            29        1\n"
            "    ????            53        3\n");
  EXPECT_NE(text->find("    Total Bytes Allocated for this workspace: 112\n"
                       "    Average Allocated Block Size for this workspace: 18\n"
                       "    Average Allocated Block Size for this session: 18\n"),
            std::string::npos);
}

TEST_F(ReportEdgeTest, AveragesWithoutBlocksInUseAreZero) {
  QdHandle h = newWorkspace();
  request(h);
  const auto text = report(1);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(
      text->ends_with("\n    Total Bytes Allocated for this workspace: 0\n"
                      "    Average Allocated Block Size for this workspace: 0\n"
                      "    Average Allocated Block Size for this session: 0\n" +
                      std::string(kEnd)))
      << *text;
}

// A workspace's blocks of requested size 0 make no row but count as blocks.
TEST_F(ReportEdgeTest, RowsOfSizeZeroBlocksAreLeftOut) {
  QdHandle h = newWorkspace();
  void* empty = fs()->FSGET(h, 0, 5, 3);
  void* full = fs()->FSGET(h, 90, 6, 3);
  request(h);
  fs()->FSRLS(h, empty);
  fs()->FSRLS(h, full);
  const auto text = report(1);
  ASSERT_TRUE(text.has_value());
  // Free: Temp 2048 - 32 - 128, and the other three chunks whole.
  EXPECT_EQ(between(*text, "    ----   -----------    -----\n", "\n    ZONE"),
            "       6            90        1\n"
            "    FREE          3936        4\n");
  EXPECT_EQ(between(*text, "    ----          ----    -----\n", "\n    Total Bytes"),
            "       3            90        2\n");
  EXPECT_NE(text->find("    Average Allocated Block Size for this workspace: 45\n"), std::string::npos);
}

// --- module names the directory does not know --------------------------------

TEST_F(ReportEdgeTest, NamesOfUnknownModulesStayInsideTheirBuffer) {
  struct Case {
    qdhost::ModuleDirectory::UnknownHandle mode;
    std::string name;  // what the report must print as the name
  };
  const Case cases[] = {
      {qdhost::ModuleDirectory::UnknownHandle::LeaveBuffer, ""},
      {qdhost::ModuleDirectory::UnknownHandle::Garbage,
       std::string(31, static_cast<char>(qdhost::ModuleDirectory::kGarbageByte))},
  };
  // Module 0x4D was never added to the module manager.
  QdHandle g = host().globalHandle(0x4D);
  void* small = fs()->FSGET(g, 44, 7, 4);
  void* big = fs()->FSGET(g, 1500, 7, 4);
  uint32_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.empty() ? "buffer left alone" : "garbage in the buffer");
    host().directory().setUnknownHandle(c.mode);
    request(g, 7);
    const auto text = report(++number);
    ASSERT_TRUE(text.has_value());
    const std::string padded = c.name.size() < 20 ? std::string(20 - c.name.size(), ' ') + c.name : c.name;
    EXPECT_NE(text->find("\n    " + padded + "    0X4D       7            44\n"), std::string::npos);
    EXPECT_NE(text->find("    This is a BIG chunk owned by " + c.name + "\n      (modHandle = 0X4D).\n"),
              std::string::npos);
    const size_t garbage = static_cast<size_t>(
        std::count(text->begin(), text->end(), static_cast<char>(qdhost::ModuleDirectory::kGarbageByte)));
    EXPECT_EQ(garbage, 2 * c.name.size()) << "nothing past the 31 bytes of each name";
  }
  fs()->FSRLS(g, small);
  fs()->FSRLS(g, big);
}

// --- workspaces and handles ------------------------------------------------

TEST_F(ReportEdgeTest, AListedWorkspaceWithoutRecordKeepsOnlyItsHeading) {
  QdHandle first = newWorkspace();
  // Listed by the workspace manager, but this module never constructed it.
  const uint32_t bare = host().workspaces().open();
  newWorkspace();
  ASSERT_EQ(bare, 0x101u);
  request(first, QD_REPORT_FULL);
  const auto text = report(1);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("  Number of active worksapces: 3\n"), std::string::npos);
  EXPECT_NE(text->find("\n  Examining chunks assigned to workspace 0X101:\n"
                       "\n  Examining chunks assigned to workspace 0X102:\n"
                       "\n    Session 1 information\n"),
            std::string::npos);
  // The workspaces around it are reported whole.
  size_t tables = 0;
  for (size_t at = text->find("Total chunks for this workspace: 4"); at != std::string::npos;
       at = text->find("Total chunks for this workspace: 4", at + 1))
    ++tables;
  EXPECT_EQ(tables, 2u);
  EXPECT_TRUE(text->ends_with(kEnd));
  EXPECT_EQ(host().destroyWorkspace(bare), 0u);
}

TEST_F(ReportEdgeTest, AGlobalHandleListsNoWorkspace) {
  newWorkspace();
  QdHandle g = host().globalHandle(host().addModule("Sql Engine"));
  request(g);
  EXPECT_EQ(report(1), std::string(kStart) + "\n******** Session Pool Report ********\n" + kEnd);
  request(g, 7);
  const auto text = report(2);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\n******** Global Pool Report ********\n"), std::string::npos);
  EXPECT_TRUE(text->ends_with("\n******** Session Pool Report ********\n" + std::string(kEnd)));
}

// Without first chunks the global pool is empty and so is every workspace.
class EmptyPoolsTest : public ReportFixture {
 protected:
  void configure(qdhost::Host& host) override {
    ReportFixture::configure(host);
    host.config().set("MemoryManagement", "InitialSessionPoolSize", "0");
  }
};

TEST_F(EmptyPoolsTest, EmptyPoolsStillMakeACompleteReport) {
  QdHandle h = newWorkspace();
  request(h, 7);
  EXPECT_EQ(report(1), R"(
* * * * * * * FSREPORT START * * * * * * *

******** Common Pool Report ********
  Number of PERMZONE chunks: 4
  Size of PERMZONE chunks:   1040
  Number of TEMPZONE chunks: 6
  Size of TEMPZONE chunks:   2064

******** Global Pool Report ********
  The global pool is empty.

******** Session Pool Report ********

  Examining chunks assigned to workspace 0X100:

  Total chunks for this workspace: 0

    TYPE   Total Bytes    Count
    ----   -----------    -----

    ZONE          Size    Count
    ----          ----    -----

    Total Bytes Allocated for this workspace: 0
    Average Allocated Block Size for this workspace: 0
    Average Allocated Block Size for this session: 0

* * * * * * * FSREPORT END * * * * * * *

)");
}

// --- the shortage path ---------------------------------------------------------

struct ShortageCase {
  const char* name;
  bool global;      // the shortage hits the global pool (under globalPoolLock)
  bool gateClosed;  // the gate that holds back explicit full reports is closed
};
void PrintTo(const ShortageCase& c, std::ostream* os) { *os << c.name; }

class ShortageReportTest : public ReportFixture, public ::testing::WithParamInterface<ShortageCase> {
 protected:
  // A 900-byte block needs a Perm chunk of its own; null once none is left.
  void* take() {
    void* b = GetParam().global ? fs()->FSGETSOFT(handle_, 900, 5, 4) : fs()->FSGET(handle_, 900, QD_TYPE_NO_SIGNAL, 4);
    if (b != nullptr) blocks_.push_back(b);
    return b;
  }
  void TearDown() override {
    qdosSetChunkBudget(-1);
    for (void* b : blocks_) fs()->FSRLS(handle_, b);
    ReportFixture::TearDown();
  }
  QdHandle handle_ = nullptr;
  std::vector<void*> blocks_;
};

TEST_P(ShortageReportTest, OneFullReportPerEpisode) {
  newWorkspace();
  handle_ = GetParam().global ? host().globalHandle(host().addModule("Sql Engine")) : newWorkspace();
  if (GetParam().gateClosed) host().config().queryFlagCue().answerAlways(1);

  // Episode 1: the OS gives nothing; the pool runs dry and stays dry.
  qdosSetChunkBudget(0);
  int taken = 0;
  while (take() != nullptr) ASSERT_LT(++taken, 10);
  EXPECT_EQ(take(), nullptr);
  EXPECT_EQ(take(), nullptr);
  EXPECT_EQ(filesInDirectory().size(), 1u);
  EXPECT_EQ(countOf(host().events(), lowMemoryText(kPerm)), 1u);
  const auto first = report(1);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find("\n******** Global Pool Report ********\n"), std::string::npos);
  EXPECT_NE(first->find("  Number of active worksapces: " + std::string(GetParam().global ? "1" : "2") + "\n"),
            std::string::npos);
  EXPECT_TRUE(first->ends_with(kEnd));

  // A chunk going back ends the episode; the next dry pool starts another.
  fs()->FSRLS(handle_, blocks_.back());
  blocks_.pop_back();
  EXPECT_EQ(countOf(host().events(), noLongerLowText(kPerm)), 1u);
  ASSERT_NE(take(), nullptr);
  EXPECT_EQ(take(), nullptr);
  EXPECT_EQ(take(), nullptr);
  EXPECT_EQ(filesInDirectory().size(), 2u);
  EXPECT_EQ(countOf(host().events(), lowMemoryText(kPerm)), 2u);
  EXPECT_TRUE(report(2).has_value());
}

INSTANTIATE_TEST_SUITE_P(Owner, ShortageReportTest,
                         ::testing::Values(ShortageCase{"Workspace", false, false},
                                           ShortageCase{"GlobalPool", true, false},
                                           ShortageCase{"WorkspaceGateClosed", false, true},
                                           ShortageCase{"GlobalPoolGateClosed", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qdmm::test
