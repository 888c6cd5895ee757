// The host's C interface (qdhost/qdhost.h) against the real module: start
// with settings or a file, and each way a start or a stop can fail; signals
// to a handler that longjmps, and the default that aborts; the answers to
// misuse: a host that is NULL or stopped, options that do not hold
// together, a workspace handle used after its workspace closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qdhost/host.h"
#include "qdhost/qdhost.h"
#include "qdos/qdos.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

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

// --- misuse ---------------------------------------------------------------

// Every call that takes a host, each with the error answer it gives a host
// that is NULL or not started; qdhLastError then names the call.
struct HostMisuse {
  const char* call;
  bool (*answersError)(QdhHost*);
};

const HostMisuse kHostMisuses[] = {
    {"qdhFs", [](QdhHost* h) { return qdhFs(h) == nullptr; }},
    {"qdhAr", [](QdhHost* h) { return qdhAr(h) == nullptr; }},
    {"qdhOpenWorkspace", [](QdhHost* h) { return qdhOpenWorkspace(h) == 0; }},
    {"qdhWorkspaceHandle", [](QdhHost* h) { return qdhWorkspaceHandle(h, 0x100) == nullptr; }},
    {"qdhCloseWorkspace", [](QdhHost* h) { return qdhCloseWorkspace(h, 0x100) == 1; }},
    {"qdhAddModule", [](QdhHost* h) { return qdhAddModule(h, "Sql Engine") == 0; }},
    {"qdhGlobalHandle", [](QdhHost* h) { return qdhGlobalHandle(h, 2) == nullptr; }},
    {"qdhEventCount", [](QdhHost* h) { return qdhEventCount(h) == 0; }},
    {"qdhEvent", [](QdhHost* h) { return qdhEvent(h, 0) == nullptr; }},
    {"qdhOnSignal",
     [](QdhHost* h) {
       qdhOnSignal(h, nullptr, nullptr);
       return true;
     }},
    {"qdhStop",
     [](QdhHost* h) {
       char why[200] = "stale";
       return qdhStop(h, why, sizeof why) == 0 && std::string(why) == qdhLastError();
     }},
};

// Runs every misuse with bad; the qdos budget stays as it was set (0), so
// a call that went on to take memory or reset the budget shows.
void expectEveryCallRefuses(QdhHost* bad) {
  qdhSetChunkBudget(0);
  for (const HostMisuse& m : kHostMisuses) {
    SCOPED_TRACE(m.call);
    EXPECT_TRUE(m.answersError(bad));
    EXPECT_THAT(qdhLastError(), HasSubstr(std::string(m.call) + ": "));
  }
  EXPECT_THROW(qdhHost(bad), std::invalid_argument);
  EXPECT_EQ(qdosChunkAlloc(4096), nullptr) << "qdhStop reset the chunk budget";
  qdhSetChunkBudget(-1);
}

TEST_F(CApiTest, CallsWithANullOrStoppedHostGetTheirErrorAnswerAndChangeNothing) {
  QdhHost* stopped = qdhStart(nullptr);
  ASSERT_NE(stopped, nullptr) << qdhLastError();
  ASSERT_EQ(qdhStop(stopped, nullptr, 0), 1);

  // With no host started.
  for (QdhHost* bad : {static_cast<QdhHost*>(nullptr), stopped}) {
    SCOPED_TRACE(bad == nullptr ? "NULL" : "stopped");
    expectEveryCallRefuses(bad);
  }
  EXPECT_EQ(qdhLiveChunks(), 0u);
  EXPECT_EQ(qdhLiveHeapBlocks(), 0u);

  // With another host started: the stopped one's address is never the new
  // one's, and nothing of the new one moves.
  QdhHost* host = qdhStart(nullptr);
  ASSERT_NE(host, nullptr) << qdhLastError();
  ASSERT_NE(host, stopped);
  const uint32_t ws = qdhOpenWorkspace(host);
  ASSERT_NE(ws, 0u);
  QdHandle h = qdhWorkspaceHandle(host, ws);
  void* b = qdhFs(host)->FSGET(h, 100, 7, 3);
  ASSERT_NE(b, nullptr);
  const size_t lines = qdhEventCount(host);
  const uint64_t chunks = qdhLiveChunks();
  for (QdhHost* bad : {static_cast<QdhHost*>(nullptr), stopped}) {
    SCOPED_TRACE(bad == nullptr ? "NULL beside a started host" : "stopped beside a started host");
    expectEveryCallRefuses(bad);
  }
  EXPECT_EQ(qdhEventCount(host), lines);
  EXPECT_EQ(qdhLiveChunks(), chunks);
  EXPECT_EQ(qdhHost(host).workspaces().activeIds(), std::vector<uint32_t>{ws});
  EXPECT_EQ(qdhWorkspaceHandle(host, ws), h);
  EXPECT_EQ(qdhFs(host)->FSOSIZE(h, b), 100u);
  qdhFs(host)->FSRLS(h, b);
  EXPECT_EQ(qdhStop(host, nullptr, 0), 1) << qdhLastError();
  EXPECT_EQ(qdhStop(host, nullptr, 0), 0) << "a second stop of the same host";
  EXPECT_THAT(qdhLastError(), HasSubstr("qdhStop: not a started host"));
}

TEST_F(CApiTest, OptionsThatDoNotHoldTogetherStartNothing) {
  const QdhSetting noKey[] = {{nullptr, nullptr, "2"}};
  const QdhSetting noValue[] = {{nullptr, "IncrementSizeForSessionPool", nullptr}};
  struct Case {
    const char* what;
    const QdhSetting* settings;
    size_t count;
    const char* reasonSays;
  };
  const Case cases[] = {
      {"a count without settings", nullptr, 3, "options.settings is NULL but options.settingCount is 3"},
      {"a setting without a key", noKey, 1, "setting 0 has no key or no value"},
      {"a setting without a value", noValue, 1, "setting 0 has no key or no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QdhOptions o{};
    o.settings = c.settings;
    o.settingCount = c.count;
    const uint64_t attempts = qdosChunkAllocAttempts();
    EXPECT_EQ(qdhStart(&o), nullptr);
    EXPECT_THAT(qdhLastError(), HasSubstr(c.reasonSays));
    EXPECT_EQ(qdosChunkAllocAttempts(), attempts) << "the module was started";
    EXPECT_EQ(qdhLiveChunks(), 0u);
    EXPECT_EQ(qdhLiveHeapBlocks(), 0u);
  }
  // No settings and a count of 0 is no settings at all.
  QdhOptions o{};
  QdhHost* host = qdhStart(&o);
  ASSERT_NE(host, nullptr) << qdhLastError();
  // A second host while one is started.
  EXPECT_EQ(qdhStart(nullptr), nullptr);
  EXPECT_THAT(qdhLastError(), HasSubstr("another Host is live"));
  EXPECT_NE(qdhFs(host), nullptr) << "the first host is still started";
  EXPECT_EQ(qdhStop(host, nullptr, 0), 1) << qdhLastError();
}

// A workspace handle used after its workspace closed: the memory manager
// finds no record of its own in the handle and refuses the call on the
// DirectErrors route; nothing of any other workspace moves.
void* g_liveBlock = nullptr;

struct ClosedHandleCall {
  const char* entry;
  void (*call)(QdhHost*, QdHandle);
  const char* code;
};

const ClosedHandleCall kClosedHandleCalls[] = {
    {"FSGET", [](QdhHost* x, QdHandle h) { qdhFs(x)->FSGET(h, 16, 7, 3); }, "FSGET05"},
    {"FSGET zone 5", [](QdhHost* x, QdHandle h) { qdhFs(x)->FSGET(h, 16, 7, 5); }, "FSGET05"},
    {"FSGETDIRECT", [](QdhHost* x, QdHandle h) { qdhFs(x)->FSGETDIRECT(h, 16, 7, 3); }, "FSGET05"},
    {"FSGETFILL", [](QdhHost* x, QdHandle h) { qdhFs(x)->FSGETFILL(h, 16, 7, 3, 1); }, "FSGET05"},
    {"FSCOPY", [](QdhHost* x, QdHandle h) { qdhFs(x)->FSCOPY(h, g_liveBlock, 3); }, "FSGET05"},
    {"FSRLS", [](QdhHost* x, QdHandle h) { qdhFs(x)->FSRLS(h, g_liveBlock); }, "FSRLS03"},
    {"FSRESIZE", [](QdhHost* x, QdHandle h) { qdhFs(x)->FSRESIZE(h, g_liveBlock, 64); }, "FSRESIZE02"},
    {"ARCREATE", [](QdhHost* x, QdHandle h) { qdhAr(x)->ARCREATE(h, 4, 1, 8, 3); }, "FSGET05"},
};

TEST_F(CApiTest, AHandleUsedAfterItsWorkspaceClosedIsRefused) {
  QdhHost* host = qdhStart(nullptr);
  ASSERT_NE(host, nullptr) << qdhLastError();
  int calls = 0;
  qdhOnSignal(host, jumpBack, &calls);
  QdHandle live = qdhWorkspaceHandle(host, qdhOpenWorkspace(host));
  ASSERT_NE(live, nullptr);
  g_liveBlock = qdhFs(host)->FSGET(live, 40, 7, 3);
  ASSERT_NE(g_liveBlock, nullptr);
  std::memset(g_liveBlock, 0x5C, 40);

  const uint32_t ws = qdhOpenWorkspace(host);
  QdHandle closed = qdhWorkspaceHandle(host, ws);
  ASSERT_NE(closed, nullptr);
  // The workspace had blocks and an array when it closed.
  ASSERT_NE(qdhFs(host)->FSGET(closed, 100, 7, 3), nullptr);
  ASSERT_NE(qdhAr(host)->ARCREATE(closed, 4, 8, 8, 4), nullptr);
  ASSERT_EQ(qdhCloseWorkspace(host, ws), 0);
  const uint64_t chunks = qdhLiveChunks();

  for (const ClosedHandleCall& c : kClosedHandleCalls) {
    SCOPED_TRACE(c.entry);
    const int before = calls;
    ASSERT_TRUE(signalled(c.call, host, closed));
    EXPECT_EQ(calls, before + 1);
    EXPECT_EQ(g_caught.direct, 1);
    EXPECT_EQ(g_caught.noMemory, 0);
    EXPECT_STREQ(g_caught.code, c.code);
    EXPECT_EQ(g_caught.handle, nullptr);
  }
  // The quiet entries: the soft allocation logs and answers NULL, a release
  // of NULL is nothing to do.
  const size_t lines = qdhEventCount(host);
  EXPECT_EQ(qdhFs(host)->FSGETSOFT(closed, 16, 7, 3), nullptr);
  ASSERT_EQ(qdhEventCount(host), lines + 1);
  EXPECT_STREQ(qdhEvent(host, lines), "system error FSGET05");
  qdhFs(host)->FSRLS(closed, nullptr);
  EXPECT_EQ(qdhWorkspaceHandle(host, ws), nullptr);
  EXPECT_EQ(qdhCloseWorkspace(host, ws), 1) << "closed already";

  // Nothing moved: no chunk taken, the live block intact and the live
  // workspace still served.
  EXPECT_EQ(qdhLiveChunks(), chunks);
  const std::vector<unsigned char> stamp(40, 0x5C);
  EXPECT_EQ(std::memcmp(g_liveBlock, stamp.data(), stamp.size()), 0);
  EXPECT_EQ(qdhFs(host)->FSOSIZE(live, g_liveBlock), 40u);
  qdhFs(host)->FSRLS(live, g_liveBlock);
  void* again = qdhFs(host)->FSGET(live, 40, 7, 3);
  ASSERT_NE(again, nullptr);
  qdhFs(host)->FSRLS(live, again);
  g_liveBlock = nullptr;
  char why[128] = "stale";
  EXPECT_EQ(qdhStop(host, why, sizeof why), 1);
  EXPECT_STREQ(why, "");
}

}  // namespace
