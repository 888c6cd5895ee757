// Whole report files for one small, fixed pool state, compared byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include "report_fixture.h"

namespace qdmm::test {
namespace {

// Sets up one fixed pool state so that report text can be compared exactly. The sizes, types,
// zones and order of the requests in build() all show up in the expected texts below, so changing
// a request means changing those constants too. Kept blocks are listed per handle, because
// TearDown() releases each one through the handle that requested it.
class ReportGoldenTest : public ReportFixture {
 protected:
  void SetUp() override {
    ReportFixture::SetUp();
    // A failed ASSERT in the base only leaves the function it stands in, so a failed start has to
    // be caught here before build() uses the host.
    if (HasFatalFailure()) return;
    build();
  }
  void TearDown() override {
    // Blocks go back before the base tears down the module they came from. If build() never ran,
    // the lists are empty and the loops do nothing.
    for (void* b : globalBlocks_) fs()->FSRLS(global_, b);
    for (void* b : wsABlocks_) fs()->FSRLS(wsA_, b);
    for (void* b : wsBBlocks_) fs()->FSRLS(wsB_, b);
    ReportFixture::TearDown();
  }

  void build() {
    // The module is registered first because its id is needed for the global handle; the report
    // prints that id as 0X2.
    sql_ = host().addModule("Sql Engine");
    global_ = host().globalHandle(sql_);

    // A template applies to workspaces created after it, so it is set before each newWorkspace():
    // wsA_ gets these two sessions, wsB_ a single one. Client type 3 is printed as Batch and 9 as
    // Other.
    host().sessions().setTemplate({{3, "dba", "db-host", "LOAD sales"}, {9, "guest", "kiosk", "SELECT 1"}});
    wsA_ = newWorkspace();
    // A default profile is enough here; its values appear in the full report as workstation-1,
    // analyst, Desktop and query.
    host().sessions().setTemplate({qdhost::SessionProfile{}});
    wsB_ = newWorkspace();

    // The global Perm chunk (one free block of 1024 bytes), carved from
    // its high end: the walk meets these in reverse order.
    keepGlobal(fs()->FSGET(global_, 40, 7, 4));               // 96 bytes
    // Not passed to keepGlobal(), because it is released in this method and TearDown() would
    // release it a second time.
    void* hole = fs()->FSGET(global_, 8, 11, 4);              // 64, released below
    // Tree blocks with an owner are summed by requested size, not block size: the leaves of 10 and
    // 30 bytes give the BTLEAF total of 40 with count 2, and the root of 20 bytes gives the BTROOT
    // total.
    keepGlobal(fs()->FSGET(global_, 10, QD_TYPE_BTLEAF, 4));  // 64
    keepGlobal(fs()->FSGET(global_, 20, QD_TYPE_BTROOT, 4));  // 64
    keepGlobal(fs()->FSGET(global_, 30, QD_TYPE_BTLEAF, 4));  // 64
    // The seven Perm blocks take 96 + 4 * 64 + 2 * 96 = 544 bytes, so 1024 - 544 = 480 bytes stay
    // free. That remainder is the chunk's first line, followed by the newest block, the 60-byte
    // one.
    unowned(keepGlobal(fs()->FSGET(global_, 50, 9, 4)));               // 96
    unowned(keepGlobal(fs()->FSGET(global_, 60, QD_TYPE_BTROOT, 4)));  // 96
    // Released only now, while the blocks on both sides are still in use, so it cannot merge with
    // the 480 free bytes and shows up as a FREE line of 64 of its own.
    fs()->FSRLS(global_, hole);
    // The LargeBtree chunk: two nodes of 160 bytes.
    keepGlobal(fs()->FSGET(global_, 100, QD_TYPE_BTLEAF, 5));
    // Two of the four nodes are now taken, which leaves 2 * 160 = 320 bytes free. Type 12 gets a
    // line of its own with its 64 requested bytes, while the leaf goes into the BTLEAF total of
    // 100. No request here uses the SmallBtree chunk, so it reports 4 * 96 = 384 free bytes.
    keepGlobal(fs()->FSGET(global_, 64, 12, 5));
    // Two big chunks: 2048 + 16 bytes owned by Sql Engine, 3040 + 16 unowned.
    keepGlobal(fs()->FSGET(global_, 2000, 14, 4));
    // Zone 3 puts this chunk under TEMPZONE with 3056 bytes, while zone 4 above gives a PERMZONE
    // chunk of 2064. With the owner cleared, the report names an unidentified module.
    unowned(keepGlobal(fs()->FSGET(global_, 3000, 15, 3)));

    // The requested sizes add up to 100 + 200 + 50 + 10 + 100 + 0 = 460 over six blocks, and
    // integer division gives the average of 76. Zone 4 counts three blocks but 110 bytes, since
    // the empty block adds nothing. Type 300 is reported as UNKNOWN, while 266 keeps its number.
    wsABlocks_ = {
        fs()->FSGET(wsA_, 100, 7, 4),  fs()->FSGET(wsA_, 200, 7, 3), fs()->FSGET(wsA_, 50, 300, 2),
        fs()->FSGET(wsA_, 10, 266, 4), fs()->FSGET(wsA_, 100, 1, 5), fs()->FSGET(wsA_, 0, 8, 4),
    };
    // A big chunk of 1536 + 8 bytes and one regular block.
    wsBBlocks_ = {fs()->FSGET(wsB_, 1500, 42, 4), fs()->FSGET(wsB_, 64, 42, 3)};
  }

  // Returns the body it records, so that a call can be nested inside unowned().
  void* keepGlobal(void* b) {
    globalBlocks_.push_back(b);
    return b;
  }
  // The pool refuses owner 0, so such blocks get it written into their header.
  static void unowned(void* body) { block::setOwner(globalBlock(body), 0); }

  uint32_t sql_ = 0;
  QdHandle global_ = nullptr;
  QdHandle wsA_ = nullptr;
  QdHandle wsB_ = nullptr;
  std::vector<void*> globalBlocks_, wsABlocks_, wsBBlocks_;
};

// Code 4582: the common pools, every global chunk (B-tree chunks without a
// heading, big chunks by owner), then every active workspace with its
// sessions. Types 257 and 258 with an owner only reach the chunk's totals;
// with owner 0 they are UNKNOWN lines. The row of type 8 (requested size 0)
// is left out, but its block still counts for the averages (460 / 6).
constexpr const char* kFullReport = R"(
* * * * * * * FSREPORT START * * * * * * *

******** Common Pool Report ********
  Number of PERMZONE chunks: 1
  Size of PERMZONE chunks:   1040
  Number of TEMPZONE chunks: 3
  Size of TEMPZONE chunks:   2064

******** Global Pool Report ********

  Examining global chunk of 1040 bytes of PERMZONE:
             Module Name     Module ID    TYPE         Bytes
             -----------     ---------    ----         -----
                    FREE            NA      NA           480
                 UNKNOWN            NA     258            60
                 UNKNOWN            NA       9            50
                    FREE            NA      NA            64
              Sql Engine    0X2       7            40

    TYPE: BTLEAF    Total Bytes:         40    Count:          2

    TYPE: BTROOT    Total Bytes:         20    Count:          1

  Examining global chunk of 2064 bytes of TEMPZONE:
             Module Name     Module ID    TYPE         Bytes
             -----------     ---------    ----         -----
                    FREE            NA      NA          2048
             Module Name     Module ID    TYPE         Bytes
             -----------     ---------    ----         -----
                    FREE            NA      NA           320
              Sql Engine    0X2      12            64

    TYPE: BTLEAF    Total Bytes:        100    Count:          1
             Module Name     Module ID    TYPE         Bytes
             -----------     ---------    ----         -----
                    FREE            NA      NA           384

  Examining global chunk of 2064 bytes of PERMZONE:
    This is a BIG chunk owned by Sql Engine
      (modHandle = 0X2).

  Examining global chunk of 3056 bytes of TEMPZONE:
    This is a BIG chunk owned by an unidentified module.

******** Session Pool Report ********
  Number of active worksapces: 2

  Examining chunks assigned to workspace 0X100:

    Session 1 information
      Machine: db-host
      User ID: dba
      Client Type: Batch
      Command: LOAD sales

    Session 2 information
      Machine: kiosk
      User ID: guest
      Client Type: Other
      Command: SELECT 1

  Total chunks for this workspace: 4

    TYPE   Total Bytes    Count
    ----   -----------    -----
    UNKNOWN         50        1
       1           100        1
       7           300        2
     266            10        1
    FREE          3392        4

    ZONE          Size    Count
    ----          ----    -----
       2            50        1
       3           200        1
       4           110        3
       5           100        1

    Total Bytes Allocated for this workspace: 460
    Average Allocated Block Size for this workspace: 76
    Average Allocated Block Size for this session: 76

  Examining chunks assigned to workspace 0X101:

    Session 1 information
      Machine: workstation-1
      User ID: analyst
      Client Type: Desktop
      Command: query

  Total chunks for this workspace: 5

    TYPE   Total Bytes    Count
    ----   -----------    -----
      42          1564        2
    FREE          4000        4

    ZONE          Size    Count
    ----          ----    -----
       3            64        1
       4          1500        1

    Total Bytes Allocated for this workspace: 1564
    Average Allocated Block Size for this workspace: 782
    Average Allocated Block Size for this session: 782

* * * * * * * FSREPORT END * * * * * * *

)";

// A request without an argument (4581): the calling workspace only.
constexpr const char* kWorkspaceReport = R"(
* * * * * * * FSREPORT START * * * * * * *

******** Session Pool Report ********

  Examining chunks assigned to workspace 0X100:

  Total chunks for this workspace: 4

    TYPE   Total Bytes    Count
    ----   -----------    -----
    UNKNOWN         50        1
       1           100        1
       7           300        2
     266            10        1
    FREE          3392        4

    ZONE          Size    Count
    ----          ----    -----
       2            50        1
       3           200        1
       4           110        3
       5           100        1

    Total Bytes Allocated for this workspace: 460
    Average Allocated Block Size for this workspace: 76
    Average Allocated Block Size for this session: 76

* * * * * * * FSREPORT END * * * * * * *

)";

// Any other code: every section, but only the calling workspace, without a
// workspace count and without sessions.
constexpr const char* kOtherCodeReport = R"(
* * * * * * * FSREPORT START * * * * * * *

******** Common Pool Report ********
  Number of PERMZONE chunks: 1
  Size of PERMZONE chunks:   1040
  Number of TEMPZONE chunks: 3
  Size of TEMPZONE chunks:   2064

******** Global Pool Report ********

  Examining global chunk of 1040 bytes of PERMZONE:
             Module Name     Module ID    TYPE         Bytes
             -----------     ---------    ----         -----
                    FREE            NA      NA           480
                 UNKNOWN            NA     258            60
                 UNKNOWN            NA       9            50
                    FREE            NA      NA            64
              Sql Engine    0X2       7            40

    TYPE: BTLEAF    Total Bytes:         40    Count:          2

    TYPE: BTROOT    Total Bytes:         20    Count:          1

  Examining global chunk of 2064 bytes of TEMPZONE:
             Module Name     Module ID    TYPE         Bytes
             -----------     ---------    ----         -----
                    FREE            NA      NA          2048
             Module Name     Module ID    TYPE         Bytes
             -----------     ---------    ----         -----
                    FREE            NA      NA           320
              Sql Engine    0X2      12            64

    TYPE: BTLEAF    Total Bytes:        100    Count:          1
             Module Name     Module ID    TYPE         Bytes
             -----------     ---------    ----         -----
                    FREE            NA      NA           384

  Examining global chunk of 2064 bytes of PERMZONE:
    This is a BIG chunk owned by Sql Engine
      (modHandle = 0X2).

  Examining global chunk of 3056 bytes of TEMPZONE:
    This is a BIG chunk owned by an unidentified module.

******** Session Pool Report ********

  Examining chunks assigned to workspace 0X100:

  Total chunks for this workspace: 4

    TYPE   Total Bytes    Count
    ----   -----------    -----
    UNKNOWN         50        1
       1           100        1
       7           300        2
     266            10        1
    FREE          3392        4

    ZONE          Size    Count
    ----          ----    -----
       2            50        1
       3           200        1
       4           110        3
       5           100        1

    Total Bytes Allocated for this workspace: 460
    Average Allocated Block Size for this workspace: 76
    Average Allocated Block Size for this session: 76

* * * * * * * FSREPORT END * * * * * * *

)";

TEST_F(ReportGoldenTest, FullReportShowsEverySectionAndEveryWorkspace) {
  // The request comes from wsA_, yet wsB_ must be listed as well, because this code covers every
  // active workspace.
  request(wsA_, QD_REPORT_FULL);
  // Without a file, report() is nullopt, which compares unequal to the text, so the test fails
  // without reading a missing value. The line break that opens the literal is part of the expected
  // report.
  EXPECT_EQ(report(1), kFullReport);
  // The directory was created for this test, so the list also proves that the report left no other
  // file beside its own.
  EXPECT_EQ(filesInDirectory(), std::vector<std::string>{"fsreport_" + std::to_string(getpid()) + "_1.log"});
  // The report only reads: a second one finds the same pools.
  request(wsA_, QD_REPORT_FULL);
  // The second report goes to its own file, number 2, and must match the same constant, even
  // though the first one walked all these pools.
  EXPECT_EQ(report(2), kFullReport);
}

TEST_F(ReportGoldenTest, RequestWithoutArgumentShowsTheCallingWorkspace) {
  // The global pool and wsB_ are filled at this point too, so the comparison also shows that they
  // are left out, as are the sessions of wsA_.
  request(wsA_);
  EXPECT_EQ(report(1), kWorkspaceReport);
}

TEST_F(ReportGoldenTest, OtherCodeShowsAllSectionsAndTheCallingWorkspace) {
  // Here 7 is a report code that is neither 4581 nor 4582; it has nothing to do with the blocks of
  // type 7.
  request(wsA_, 7);
  EXPECT_EQ(report(1), kOtherCodeReport);
}

}  // namespace
}  // namespace qdmm::test
