// The host's C interface (qdhost/qdhost.h) against the real module: start
// with settings or a file, and each way a start or a stop can fail; signals
// to a handler that longjmps, and the default that aborts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qdhost/host.h"
#include "qdhost/qdhost.h"
#include "qdos/qdos.h"

namespace {

using ::testing::HasSubstr;

// Written by jumpBack and read after it has jumped, so the three are file-wide; each new signal
// overwrites what the last one left.
std::jmp_buf g_landing;
QdhSignal g_caught;
char g_code[32];

void jumpBack(const QdhSignal* s, void* user) {
  g_caught = *s;
  // The code text is copied into g_code and g_caught is pointed at the copy, so a test can compare
  // it after the jump however long the handler's own string lives.
  std::snprintf(g_code, sizeof g_code, "%s", s->code);
  g_caught.code = g_code;
  // user is the address of the test's counter, and the count has to go up before the longjmp,
  // since nothing after the jump runs.
  ++*static_cast<int*>(user);
  std::longjmp(g_landing, 1);
}

// Runs op(host, h): true when a signal ended it.
bool signalled(void (*op)(QdhHost*, QdHandle), QdhHost* host, QdHandle h) {
  // A direct call of setjmp gives 0 and runs op; when jumpBack lands here it gives 1 and the
  // function answers true. The op must run inside this call, because a longjmp into a function
  // that has already returned is undefined.
  if (setjmp(g_landing) == 0) {
    op(host, h);
    return false;
  }
  return true;
}

std::vector<std::string> events(QdhHost* host) {
  std::vector<std::string> lines;
  const size_t n = qdhEventCount(host);
  for (size_t i = 0; i < n; ++i) lines.emplace_back(qdhEvent(host, i));
  // Index n is one past the last event and has to answer null, not an old line.
  EXPECT_EQ(qdhEvent(host, n), nullptr);
  return lines;
}

class CApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qdosSetSleepScale(0);
    ASSERT_NE(std::getenv("QDMM_MODULE_PATH"), nullptr);
  }
  void TearDown() override {
    // Put back first, in case a failed ASSERT left a test with its budget at 0. The two counts
    // then require each test to have stopped its host and given back what it took itself.
    qdosSetChunkBudget(-1);
    EXPECT_EQ(qdosLiveChunks(), 0u);
    EXPECT_EQ(qdosLiveHeapBlocks(), 0u);
  }
};

TEST_F(CApiTest, RunsTheModuleFromSettingsAndAFileAndSaysAllMemoryCameBack) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "qdhost_c_api_test.ini";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before qdhStart opens it.
  std::ofstream(file) << "[MemoryManagement]\nLeakReport=1\nIncrementSizeForSessionPool=3\n";
  // A setting after the file replaces its value.
  const QdhSetting settings[] = {{nullptr, "IncrementSizeForSessionPool", "2"}};
  QdhOptions o{};
  o.configFile = file.c_str();
  o.settings = settings;
  o.settingCount = 1;
  QdhHost* host = qdhStart(&o);
  // Removed before the ASSERT, so a failed start leaves no file behind either.
  std::filesystem::remove(file);
  ASSERT_NE(host, nullptr) << qdhLastError();
  EXPECT_STREQ(qdhLastError(), "");
  EXPECT_EQ(qdhHost(host).config().value("MemoryManagement", "IncrementSizeForSessionPool"), std::optional<std::string>("2"));

  const uint32_t ws = qdhOpenWorkspace(host);
  ASSERT_NE(ws, 0u);
  QdHandle h = qdhWorkspaceHandle(host, ws);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(qdhFs(host)->FSGET(h, 30, 7, 3), nullptr);  // left for the leak report
  void* a = qdhAr(host)->ARCREATE(h, 4, 3, 3, 3);
  EXPECT_EQ(qdhAr(host)->ARCOUNT(h, &a), 3);
  qdhAr(host)->ARFREE(h, &a);
  QdHandle g = qdhGlobalHandle(host, qdhAddModule(host, "Sql Engine"));
  qdhFs(host)->FSRLS(g, qdhFs(host)->FSGET(g, 100, 7, 3));
  EXPECT_EQ(qdhCloseWorkspace(host, ws), 0);
  EXPECT_EQ(qdhCloseWorkspace(host, ws), 1) << "an unknown id";
  // Only the 30-byte block is still held when the workspace closes: the array was freed, and the
  // 100-byte block was released to the global handle. The line must therefore count one block of
  // type 7, not two.
  EXPECT_THAT(events(host), ::testing::Contains("  type 7: 1 blocks, 30 bytes"));

  // The buffer starts with text so that the empty string below proves that a successful stop
  // writes to it as well.
  char why[128] = "stale";
  EXPECT_EQ(qdhStop(host, why, sizeof why), 1);
  EXPECT_STREQ(why, "");
}

TEST_F(CApiTest, AStartThatFailsAnswersNullWithTheReasonAndLeavesNothing) {
  struct Case {
    const char* what;
    const char* modulePath;
    const char* configFile;
    int64_t chunkBudget;
    const char* reasonSays;
  };
  const Case cases[] = {
      {"no such module", "/nonexistent/libqdmemmgr.so", nullptr, -1, "/nonexistent/libqdmemmgr.so"},
      {"no such configuration file", nullptr, "/nonexistent/server.ini", -1, "/nonexistent/server.ini"},
      {"the OS refuses the first chunk", nullptr, nullptr, 0, "GlobalConstructor() failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QdhOptions o{};
    o.modulePath = c.modulePath;
    o.configFile = c.configFile;
    // Only the last row sets a budget of 0, so the other two can fail for their path alone. It
    // goes back to -1 right after the attempt, before a failing check could leave it in force for
    // the next row.
    qdhSetChunkBudget(c.chunkBudget);
    EXPECT_EQ(qdhStart(&o), nullptr);
    qdhSetChunkBudget(-1);
    EXPECT_THAT(qdhLastError(), HasSubstr(c.reasonSays));
    // A failed start hands out no host that could be stopped, so everything it took must already
    // be back here.
    EXPECT_EQ(qdhLiveChunks(), 0u);
    EXPECT_EQ(qdhLiveHeapBlocks(), 0u);
  }
  // A later start still works.
  QdhHost* host = qdhStart(nullptr);
  ASSERT_NE(host, nullptr) << qdhLastError();
  EXPECT_EQ(qdhStop(host, nullptr, 0), 1);
}

TEST_F(CApiTest, StopSaysWhatDidNotComeBack) {
  QdhHost* host = qdhStart(nullptr);
  ASSERT_NE(host, nullptr) << qdhLastError();
  // A chunk taken from the OS stand-in by someone else and kept over the
  // tear-down is memory that did not come back.
  void* kept = qdosChunkAlloc(4096);
  char why[128];
  // One chunk is still out, so the answer is 0 and the text counts chunks, not the 4096 bytes. The
  // chunk is freed only after these checks but before TearDown, which wants none left.
  EXPECT_EQ(qdhStop(host, why, sizeof why), 0);
  EXPECT_STREQ(why, "1 chunks not returned to the OS");
  EXPECT_STREQ(qdhLastError(), why);
  qdosChunkFree(kept);
}

TEST_F(CApiTest, SignalsGoToAHandlerThatLongjmpsAndEveryLaterCallWorks) {
  QdhHost* host = qdhStart(nullptr);
  ASSERT_NE(host, nullptr) << qdhLastError();
  // The handler keeps this address until the stop, so the counter must outlive every call that can
  // signal. It stays reliable after a jump because setjmp is called in signalled, not in this
  // function.
  int calls = 0;
  qdhOnSignal(host, jumpBack, &calls);
  QdHandle h = qdhWorkspaceHandle(host, qdhOpenWorkspace(host));

  // The direct variant reports no handle, while the FSGET calls below go the ordinary way, where
  // direct is 0.
  EXPECT_TRUE(signalled([](QdhHost* x, QdHandle w) { qdhFs(x)->FSGETDIRECT(w, 10, 7, 1); }, host, h));
  EXPECT_EQ(g_caught.direct, 1);
  EXPECT_EQ(g_caught.noMemory, 0);
  EXPECT_STREQ(g_caught.code, "FSGET03");
  EXPECT_EQ(g_caught.handle, nullptr);

  // With no chunk to be had, the request for 1,048,576 bytes ends in the no-memory signal, which
  // carries the workspace's handle and QD_NOMEMORY_FS.
  qdhSetChunkBudget(0);
  EXPECT_TRUE(signalled([](QdhHost* x, QdHandle w) { qdhFs(x)->FSGET(w, 1u << 20, 7, 3); }, host, h));
  qdhSetChunkBudget(-1);
  EXPECT_EQ(g_caught.direct, 0);
  EXPECT_EQ(g_caught.noMemory, 1);
  EXPECT_EQ(g_caught.value, QD_NOMEMORY_FS);
  EXPECT_EQ(g_caught.handle, h);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(qdhHost(host).errors().raised().size(), 2u) << "recorded as every signal is";

  // The flag of the direct variant is clear again: this one goes to
  // WorkspaceErrors.
  EXPECT_TRUE(signalled([](QdhHost* x, QdHandle w) { qdhFs(x)->FSGET(w, 10, 7, 1); }, host, h));
  EXPECT_EQ(g_caught.direct, 0);
  void* b = qdhFs(host)->FSGET(h, 100, 7, 3);
  ASSERT_NE(b, nullptr);
  qdhFs(host)->FSRLS(h, b);
  EXPECT_EQ(qdhStop(host, nullptr, 0), 1);
}

TEST_F(CApiTest, WithoutAHandlerASignalAbortsNamingIt) {
  // The death test runs its block in a child process, so the host that is never stopped there does
  // not show in this process's counts. Should the start fail, exit(3) ends the child without the
  // expected text, and the test fails instead of passing by accident.
  EXPECT_DEATH(
      {
        QdhHost* host = qdhStart(nullptr);
        if (host == nullptr) std::exit(3);
        qdhFs(host)->FSGET(qdhWorkspaceHandle(host, qdhOpenWorkspace(host)), 10, 7, 1);
      },
      "qdhost: workspace error FSGET03 and no signal handler");
}

}  // namespace
