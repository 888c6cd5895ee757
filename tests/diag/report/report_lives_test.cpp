// Report file names across several lives of the loaded module in one
// process. Each life loads libqdmemmgr.so afresh, so its running number
// starts again at 1; a name another life (or anything else) already took in
// the report directory must be left alone and the next number taken, so
// that no report replaces another.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qdhost/host.h"
#include "qdos/qdos.h"
#include "support/report_dir.h"

namespace qdmm::test {
namespace {

constexpr const char* kEndLine = "* * * * * * * FSREPORT END * * * * * * *";

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool whole(const std::string& text) {
  return text.rfind("\n" + std::string(kEndLine) + "\n\n") == text.size() - std::string(kEndLine).size() - 3;
}

// One life of the module: load, start, one workspace report per request,
// tear down and unload.
void oneLife(const ReportDir& reports, int requests) {
  qdhost::Host host;
  reports.configure(host);
  const char* path = std::getenv("QDMM_MODULE_PATH");
  ASSERT_NE(path, nullptr) << "QDMM_MODULE_PATH is not set";
  ASSERT_TRUE(host.loadModule(path)) << host.lastError();
  ASSERT_TRUE(host.start(100, 40));
  const QdHandle h = host.workspaceHandle(host.createWorkspace());
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < requests; ++i) host.fs()->FSREPORT(h, nullptr);
  ASSERT_TRUE(host.stop(0));
}

class ReportLives : public ::testing::Test {
 protected:
  void SetUp() override { qdosSetSleepScale(0); }
  void TearDown() override {
    EXPECT_EQ(qdosLiveChunks(), 0u) << "chunks left with the OS stand-in";
    EXPECT_EQ(qdosLiveHeapBlocks(), 0u) << "descriptors left on the heap";
  }
  ReportDir reports_;
};

TEST_F(ReportLives, EveryLifeLeavesItsOwnWholeReports) {
  const std::vector<int> requestsPerLife = {1, 2, 1};
  size_t total = 0;
  for (int requests : requestsPerLife) {
    oneLife(reports_, requests);
    if (HasFatalFailure()) return;
    total += static_cast<size_t>(requests);
    ASSERT_EQ(reports_.files().size(), total) << "a later life replaced an earlier life's report";
  }
  // Numbers 1..total, each file complete.
  for (size_t n = 1; n <= total; ++n) {
    const std::string text = readAll(reports_.nextReport(static_cast<uint32_t>(n)));
    EXPECT_TRUE(whole(text)) << "report " << n << " is not whole:\n" << text;
  }
}

}  // namespace
}  // namespace qdmm::test
