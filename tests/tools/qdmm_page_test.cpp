// `qdmm run --timeline DIR` and the run's page: the timeline's CSV and SVG
// agree with each other and with the summary, the page holds the summary,
// the timeline and a heap map per full report, and headless Chromium shows
// it from the file with every picture laid out and nothing fetched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "tool_runner.h"

namespace {

using namespace qdmm::tooltest;
using ::testing::HasSubstr;
using nlohmann::json;

std::string shell(const std::string& command, int* status = nullptr) {
  return qdmm::test::commandOutput(command, status);
}

std::string xpath(const fs::path& file, const std::string& expression, bool html = false) {
  std::string out = shell(std::string("xmllint ") + (html ? "--html " : "") + "--xpath \"" + expression + "\" '" +
                          file.string() + "' 2>/dev/null");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::stringstream cellStream(line);
    for (std::string cell; std::getline(cellStream, cell, ',');) cells.push_back(cell);
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    rows.push_back(cells);
  }
  return rows;
}

class RunPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // Common pools that start empty and no chunk from the OS after set-up:
    // the first refill of the workload opens a low-memory episode.
    std::ofstream(*dir_ / "empty-pools.ini")
        << "[MemoryManagement]\nInitialPermCommonPoolSize = 0\nInitialTempCommonPoolSize = 0\n";
    run_ = new ToolRun(runQdmm({"run", "--seconds", "1.5", "--threads", "2", "--sessions", "4", "--config",
                                "empty-pools.ini", "--os-chunk-limit", "0", "--report-dir", "r", "--timeline", "t",
                                "--json"},
                               dir_->path()));
  }
  static void TearDownTestSuite() {
    delete run_;
    delete dir_;
  }
  static TempDir* dir_;
  static ToolRun* run_;
};
TempDir* RunPage::dir_ = nullptr;
ToolRun* RunPage::run_ = nullptr;

TEST_F(RunPage, TimelineCsvAndSvgShowTheSamples) {
  ASSERT_EQ(run_->exitCode, 0) << run_->err;
  const json s = json::parse(run_->out);
  const auto rows = csvRows(readFile(dir_->path() / "t" / "timeline.csv"));
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"seconds", "ops", "live_chunk_bytes", "perm_common_pool",
                                               "temp_common_pool", "global_pool_bytes", "perm_low", "temp_low",
                                               "large_btree_low", "small_btree_low", "workspaces"}));
  EXPECT_EQ(rows.size() - 1, s["timeline"]["samples"].get<std::size_t>());
  std::size_t lowSamples = 0;
  double last = -1;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), rows[0].size()) << i;
    const double t = std::stod(rows[i][0]);
    // In time order. Two samples may fall in one hundredth of a second (the
    // run's last tick can come right after a periodic one), and the file
    // gives seconds to two decimals: equal times are in order too.
    EXPECT_GE(t, last);
    last = t;
    EXPECT_GT(std::stoull(rows[i][2]), 0u);     // the module holds chunks
    EXPECT_FALSE(rows[i][3].empty());           // the pools report answered every sample
    EXPECT_GT(std::stoull(rows[i][5]), 0u);     // the global pool has its first chunks
    // Sessions log off and on again (and stay off while memory is low).
    EXPECT_LE(std::stoull(rows[i][10]), 4u);
    for (int c = 6; c <= 9; ++c) lowSamples += rows[i][c] == "1";
  }
  ASSERT_GT(s["low_memory_episodes"].get<uint64_t>(), 0u);
  EXPECT_GT(lowSamples, 0u);  // every episode reaches a sample, however short

  const fs::path svg = dir_->path() / "t" / "timeline.svg";
  ASSERT_EQ(shell("xmllint --noout '" + svg.string() + "' >/dev/null 2>&1; echo $?"), "0\n");
  EXPECT_EQ(xpath(svg, "count(//*[local-name()='polyline'][@data-series='live_chunk_bytes'])"), "1");
  EXPECT_EQ(xpath(svg, "count(//*[local-name()='polyline'][@data-series='perm_common_pool'])"), "1");
  EXPECT_NE(xpath(svg, "count(//*[local-name()='rect'][@class='low'])"), "0");
  // Every full report is marked but the closing one, written after the workload.
  EXPECT_EQ(xpath(svg, "count(//*[local-name()='line'][@class='full-report'])"),
            std::to_string(s["reports"]["full"].get<int>() - 1));
  // The sampler's own report files are gone; the run's are all there.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_->path() / "r")) files += e.path().extension() == ".log";
  EXPECT_EQ(files, s["reports"]["files"].size());
}

TEST_F(RunPage, PageHoldsTheSummaryTheTimelineAndEveryFullReportsHeapMap) {
  ASSERT_EQ(run_->exitCode, 0) << run_->err;
  const json s = json::parse(run_->out);
  ASSERT_EQ(s["page"], "r/index.html");
  const fs::path page = dir_->path() / "r" / "index.html";
  EXPECT_THAT(xpath(page, "string(//section[@id='summary']/pre)", true), HasSubstr("Result: passed"));
  EXPECT_EQ(xpath(page, "count(//section[@id='timeline']//*[local-name()='svg'])", true), "1");
  EXPECT_EQ(xpath(page, "count(//figure[@class='heap-map'])", true), std::to_string(s["reports"]["full"].get<int>()));
  EXPECT_EQ(xpath(page, "count(//img|//script|//link|//iframe)", true), "0");  // nothing to fetch
}

TEST_F(RunPage, ChromiumShowsThePageWithEveryPicture) {
  ASSERT_EQ(run_->exitCode, 0) << run_->err;
  if (shell("command -v chromium").empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  const json s = json::parse(run_->out);
  const int pictures = 1 + s["reports"]["full"].get<int>();
  // A page of the test's own loads the run's page and reports, in its
  // title, what the browser laid out and whether anything was fetched.
  std::ofstream(dir_->path() / "probe.html") << R"(<!DOCTYPE html><html><head><title>pending</title></head><body>
<iframe id="f" src="r/index.html" width="1300" height="900"></iframe>
<script>
const f = document.getElementById('f');
f.addEventListener('load', () => {
  try {
    const d = f.contentDocument;
    const svgs = [...d.querySelectorAll('svg')];
    const shown = svgs.filter(s => { const r = s.getBoundingClientRect(); return r.width > 100 && r.height > 50; });
    const fetched = f.contentWindow.performance.getEntriesByType('resource').length;
    document.title = 'loaded svgs=' + svgs.length + ' shown=' + shown.length + ' fetched=' + fetched +
                     ' summary=' + (d.querySelector('#summary pre') ? 1 : 0);
  } catch (e) { document.title = 'error ' + e; }
});
</script></body></html>)";
  const std::string profile = (dir_->path() / "chromium-profile").string();
  int status = -1;
  const std::string dom = shell("timeout 120 chromium --headless --no-sandbox --disable-gpu "
                                "--allow-file-access-from-files --enable-logging=stderr --log-level=0 "
                                "--user-data-dir='" + profile + "' --virtual-time-budget=10000 --dump-dom 'file://" +
                                    (dir_->path() / "probe.html").string() + "' 2>'" +
                                    (dir_->path() / "chromium.log").string() + "'",
                                &status);
  ASSERT_EQ(status, 0) << readFile(dir_->path() / "chromium.log");
  const std::string n = std::to_string(pictures);
  EXPECT_THAT(dom, HasSubstr("<title>loaded svgs=" + n + " shown=" + n + " fetched=0 summary=1</title>"));
  // The browser's console stayed silent about the page.
  const std::string log = readFile(dir_->path() / "chromium.log");
  EXPECT_THAT(log, ::testing::Not(HasSubstr("index.html")));
}

}  // namespace
