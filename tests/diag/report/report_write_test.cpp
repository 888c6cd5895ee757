// A report whose file cannot be written to the end (a full disk, here a
// file-size limit) leaves no partial file behind, says so in one event-log
// line, and breaks nothing: the lock of a full report is given back, the
// allocation that met a shortage still gets its memory, and the next report
// is written whole.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "diag/report.h"
#include "pools/common_pool.h"
#include "pools/locks.h"
#include "report_fixture.h"

namespace qdmm::test {
namespace {

constexpr const char* kEnd = "\n* * * * * * * FSREPORT END * * * * * * *\n\n";

// Files this process writes may grow to `bytes` and no further; a write past
// that fails with EFBIG instead of raising SIGXFSZ. Only the soft limit is
// lowered, so it can always be put back.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
  bool ok_ = false;
};

enum class Trigger { Request, Shortage };

struct WriteCase {
  const char* name;
  Trigger trigger;
  uint16_t code;      // of a request
  rlim_t limitBytes;  // 0: not even the first byte; else the file is cut there
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class ReportWriteTest : public ReportFixture, public ::testing::WithParamInterface<WriteCase> {
 protected:
  std::string failureLine(uint32_t n) const { return "Write of report file " + reportFile(n) + " failed in FSREPORT()"; }
  size_t count(const std::string& text) {
    const std::vector<std::string> e = host().events();
    return static_cast<size_t>(std::count(e.begin(), e.end(), text));
  }
};

TEST_P(ReportWriteTest, AFailedWriteRemovesThePartialFileAndLogsOneLine) {
  const WriteCase& c = GetParam();
  // Several workspaces with blocks, so that a full report runs past the
  // stream's buffer and its write fails in the middle, not only at close.
  std::vector<QdHandle> workspaces;
  std::vector<std::pair<QdHandle, void*>> blocks;
  for (int i = 0; i < 16; ++i) {
    QdHandle h = newWorkspace();
    workspaces.push_back(h);
    for (uint16_t type = 1; type <= 6; ++type) blocks.emplace_back(h, fs()->FSGET(h, 40 * type, type, 3));
  }
  QdHandle h = workspaces.front();
  const uint32_t number = g_reportCounter.load();
  const size_t linesBefore = host().events().size();
  {
    FileSizeLimit limit(c.limitBytes);
    ASSERT_TRUE(limit.ok());
    if (c.trigger == Trigger::Request) {
      request(h, c.code);
    } else {
      // Perm chunks of 1040 bytes hold one 900-byte block: the OS refuses
      // the next one and the shortage writes its full report.
      qdosSetChunkBudget(0);
      void* b = nullptr;
      while ((b = fs()->FSGET(h, 900, QD_TYPE_NO_SIGNAL, 4)) != nullptr) blocks.emplace_back(h, b);
      qdosSetChunkBudget(-1);
      EXPECT_EQ(count(lowMemoryText(kPerm)), 1u);
    }
  }
  EXPECT_EQ(g_reportCounter.load(), number + 1);
  EXPECT_FALSE(std::filesystem::exists(reportFile(number))) << "the partial file is gone";
  EXPECT_TRUE(filesInDirectory().empty());
  EXPECT_EQ(count(failureLine(number)), 1u);
  if (c.trigger == Trigger::Request) {
    EXPECT_EQ(host().events().size(), linesBefore + 1) << "one line, nothing else";
  }
  EXPECT_EQ(g_locks.reportInProgress.load(), 0);

  // Nothing else is broken: the pools still serve (a full report still
  // holding the lock would hang here), and the next report is whole.
  void* after = fs()->FSGET(h, 100, 7, 3);
  ASSERT_NE(after, nullptr);
  fs()->FSRLS(h, after);
  request(h, QD_REPORT_FULL);
  const std::optional<std::string> next = report(number + 1);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->ends_with(kEnd));
  EXPECT_GT(next->size(), static_cast<size_t>(BUFSIZ)) << "a full report fails mid-stream";
  size_t failureLines = 0;
  for (const std::string& e : host().events()) failureLines += e.find("failed in FSREPORT()") != std::string::npos;
  EXPECT_EQ(failureLines, 1u) << "the whole report wrote no failure line";
  for (auto& [owner, b] : blocks) fs()->FSRLS(owner, b);
}

INSTANTIATE_TEST_SUITE_P(
    Cut, ReportWriteTest,
    ::testing::Values(WriteCase{"WorkspaceReportWithNoRoomAtAll", Trigger::Request, QD_REPORT_WORKSPACE, 0},
                      WriteCase{"PoolsReportCutShort", Trigger::Request, 7, 200},
                      WriteCase{"FullReportCutShort", Trigger::Request, QD_REPORT_FULL, 200},
                      WriteCase{"ShortageReportCutShort", Trigger::Shortage, 0, 200}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qdmm::test
