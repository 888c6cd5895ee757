// A C host whose error services leave by longjmp (longjmp_host.c), so that
// none of the module's scope destructors run. Every signal must still leave
// the module as a return would: the workspace outside its report section,
// its direct-errors and soft-failure flags clear, no lock held. Each case
// below ends one call with a signal, through each kind of scope a call can
// be inside when it signals, and then asks for a full report (from inside
// the error service, and again after it), and checks that the next calls on
// the workspace, the global pool and the arrays behave as before.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "longjmp_host.h"
#include "qdhost/imports.h"

namespace qdmm::e2e {
namespace {

// What a case's call works on.
struct Scene {
  const QdFsInterface* fs;
  const QdArInterface* ar;
  QdHandle h;          // the workspace the call signals on
  QdHandle g;          // a global handle
  void* released;      // a block of h already released
  void* zone5;         // a block of h in zone 5 (FSRESIZE refuses it)
  void* globalFreed;   // a global block already released
  void* array;         // an array of h with two elements
};

struct Case {
  const char* name;
  void (*call)(Scene*);
  int direct;
  int noMemory;
  const char* code;  // empty for no memory
  uint32_t value;
};

// The call that ljCall runs.
struct Job {
  void (*call)(Scene*);
  Scene* scene;
};

void runJob(void* p) {
  auto* job = static_cast<Job*>(p);
  job->call(job->scene);
}

const Case kCases[] = {
    {"FSGET, section", [](Scene* s) { s->fs->FSGET(s->h, 10, 7, 1); }, 0, 0, "FSGET03", 0},
    {"FSGETDIRECT, section and flag", [](Scene* s) { s->fs->FSGETDIRECT(s->h, 10, 7, 1); }, 1, 0, "FSGET03", 0},
    {"FSGETSOFT above 0x7FFFFFFF, soft flag",
     [](Scene* s) { s->fs->FSGETSOFT(s->h, 0x80000000u, 7, 3); }, 0, 1, "", QD_NOMEMORY_FS},
    {"FSRLS twice", [](Scene* s) { s->fs->FSRLS(s->h, s->released); }, 0, 0, "FSRLS02", 0},
    {"FSRLSDIRECT twice", [](Scene* s) { s->fs->FSRLSDIRECT(s->h, s->released); }, 1, 0, "FSRLS02", 0},
    {"FSRESIZE of a zone-5 block", [](Scene* s) { s->fs->FSRESIZE(s->h, s->zone5, 500); }, 0, 0, "FSRESIZE01", 0},
    {"FSGET with no chunk left, big chunk",
     [](Scene* s) {
       qdosSetChunkBudget(0);
       s->fs->FSGET(s->h, 64u << 20, 7, 3);
     },
     0, 1, "", QD_NOMEMORY_FS},
    {"FSGET with no chunk left, refill under the class lock",
     [](Scene* s) {
       qdosSetChunkBudget(0);
       for (;;) s->fs->FSGET(s->h, 4000, 7, 3);
     },
     0, 1, "", QD_NOMEMORY_FS},
    {"FSSTACKCHECK", [](Scene* s) { s->fs->FSSTACKCHECK(s->h, 0xFFFFFFFFu); }, 0, 1, "", QD_NOMEMORY_STACK},
    {"ARDELETE out of range", [](Scene* s) { s->ar->ARDELETE(s->h, &s->array, 9); }, 0, 0, "ARDELETE01", 0},
    {"ARCREATEDIRECT element size 0", [](Scene* s) { s->ar->ARCREATEDIRECT(s->h, 0, 1, 1, 3); }, 1, 1, "",
     QD_NOMEMORY_ARRAY},
    {"global FSRLS twice, after globalPoolLock", [](Scene* s) { s->fs->FSRLS(s->g, s->globalFreed); }, 1, 0,
     "GlobalFSRLS02", 0},
    {"global FSGET with no chunk left",
     [](Scene* s) {
       qdosSetChunkBudget(0);
       s->fs->FSGET(s->g, 64u << 20, 7, 3);
     },
     1, 1, "", QD_NOMEMORY_FS},
};

class LongjmpHostTest : public E2eTest {
 protected:
  void configure(qdhost::Host& h) override {
    reports_.configure(h);
    h.modules().provide(qdhost::importGuids()[QD_IMPORT_WORKSPACE_ERRORS], ljWorkspaceErrors());
    h.modules().provide(qdhost::importGuids()[QD_IMPORT_DIRECT_ERRORS], ljDirectErrors());
  }

  void TearDown() override {
    ljSetInService(nullptr, nullptr);
    E2eTest::TearDown();
  }

  // Runs call(scene) through the C host: true when a signal ended it.
  static bool signalled(void (*call)(Scene*), Scene* scene, LjSignal* signal) {
    Job job{call, scene};
    return ljCall(runJob, &job, signal) == 1;
  }

  void fullReport(QdHandle from) { requestReport(fs(), from, QD_REPORT_FULL); }

  ReportDir reports_;
};

// Asked for by the error service before it jumps: a full report from
// another workspace, which waits until every workspace is outside its
// section.
struct InService {
  const QdFsInterface* fs;
  QdHandle other;
  std::atomic<int> reports{0};
};

void reportInService(void* p) {
  auto* in = static_cast<InService*>(p);
  requestReport(in->fs, in->other, QD_REPORT_FULL);
  in->reports.fetch_add(1);
}

TEST_F(LongjmpHostTest, EverySignalLeavesTheModuleAsAReturnWould) {
  start();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint32_t id = newWorkspaceId();
    QdHandle h = host().workspaceHandle(id);
    QdHandle other = newWorkspace();
    Scene scene{fs(), host().ar(), h, host().globalHandle(host().addModule("Sql Engine")), nullptr, nullptr,
                nullptr, nullptr};
    scene.released = fs()->FSGET(h, 100, 7, 3);
    fs()->FSRLS(h, scene.released);
    scene.zone5 = fs()->FSGET(h, 100, 7, 5);
    scene.globalFreed = fs()->FSGET(scene.g, 100, 7, 3);
    fs()->FSRLS(scene.g, scene.globalFreed);
    scene.array = host().ar()->ARCREATE(h, 8, 2, 2, 3);
    ASSERT_NE(scene.zone5, nullptr);
    ASSERT_NE(scene.array, nullptr);

    InService in{fs(), other};
    ljSetInService(reportInService, &in);
    const size_t reportsBefore = reports_.files().size();
    LjSignal signal{};
    ASSERT_TRUE(signalled(c.call, &scene, &signal));
    ljSetInService(nullptr, nullptr);
    qdosSetChunkBudget(-1);

    EXPECT_EQ(signal.direct, c.direct);
    EXPECT_EQ(signal.noMemory, c.noMemory);
    EXPECT_STREQ(signal.code, c.code);
    EXPECT_EQ(signal.value, c.value);
    EXPECT_EQ(in.reports.load(), 1) << "the full report inside the error service did not finish";

    WorkspaceMemory* ws = record(id);
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(ws->walkBusy.load(), 0u) << "left inside its report section";
    EXPECT_EQ(ws->directErrors, 0);
    EXPECT_EQ(ws->softFailure, 0);

    fullReport(other);
    EXPECT_GE(reports_.files().size(), reportsBefore + 2) << "a full report in the service and one after";

    // The plain route again: a flag left set would send this to DirectErrors
    // (directErrors) or turn it into a log line (softFailure).
    LjSignal next{};
    ASSERT_TRUE(signalled([](Scene* s) { s->fs->FSGET(s->h, 10, 7, 1); }, &scene, &next));
    EXPECT_EQ(next.direct, 0);
    EXPECT_STREQ(next.code, "FSGET03");

    void* b = fs()->FSGET(h, 300, 7, 3);
    ASSERT_NE(b, nullptr);
    std::memset(b, 0x5A, 300);
    fs()->FSRLS(h, b);
    void* gb = fs()->FSGET(scene.g, 300, 7, 3);
    ASSERT_NE(gb, nullptr);
    fs()->FSRLS(scene.g, gb);
    void* grown = host().ar()->ARGROW(h, &scene.array, 40);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(host().ar()->ARCOUNT(h, &scene.array), 42);
    host().ar()->ARFREE(h, &scene.array);
    fs()->FSRLS(h, scene.zone5);
    fullReport(other);
  }
}

// A block query may come from any thread, also while the thread serving
// the workspace is inside a call (here: inside FSGETDIRECT, its section
// entered and its direct flag set, as that thread leaves them). The
// query's signal leaves nothing of that call.
TEST_F(LongjmpHostTest, AQuerySignalLeavesTheServingThreadsCallAlone) {
  start();
  const uint32_t id = newWorkspaceId();
  QdHandle h = host().workspaceHandle(id);
  Scene scene{fs(), host().ar(), h, nullptr, nullptr, nullptr, nullptr, nullptr};
  scene.released = fs()->FSGET(h, 100, 7, 3);
  fs()->FSSETTYP(h, scene.released, 100);  // a type FSOTYP refuses
  WorkspaceMemory* ws = record(id);
  ws->walkBusy.store(1);
  ws->directErrors = 1;
  LjSignal signal{};
  const bool ended = signalled([](Scene* s) { s->fs->FSOTYP(s->h, s->released); }, &scene, &signal);
  const uint32_t busy = ws->walkBusy.load();
  const int16_t direct = ws->directErrors;
  ws->walkBusy.store(0);
  ws->directErrors = 0;
  ASSERT_TRUE(ended);
  EXPECT_STREQ(signal.code, "FSOTYP02");
  EXPECT_EQ(signal.direct, 0);
  EXPECT_EQ(busy, 1u) << "the other call's section was left under it";
  EXPECT_EQ(direct, 1) << "the other call's flag was cleared under it";
  fs()->FSSETTYP(h, scene.released, 7);
  fs()->FSRLS(h, scene.released);
}

// Threads that end calls by longjmp while full reports walk their
// workspaces: no report may wait for a workspace a jump left inside its
// section, and the sanitizers see the leaving and the report's reads.
TEST_F(LongjmpHostTest, ReportsRunWhileOtherThreadsJumpOutOfCalls) {
  start();
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<QdHandle> handles;
  for (int t = 0; t < kThreads; ++t) handles.push_back(newWorkspace());
  QdHandle reporter = newWorkspace();

  std::atomic<int> signals{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Scene scene{fs(), host().ar(), handles[t], nullptr, nullptr, nullptr, nullptr, nullptr};
      for (int i = 0; i < kRounds; ++i) {
        void* b = fs()->FSGET(scene.h, 64 + 8 * (i % 50), 7, 3);
        LjSignal signal{};
        auto call = i % 2 == 0 ? +[](Scene* s) { s->fs->FSGETDIRECT(s->h, 10, 7, 1); }
                               : +[](Scene* s) { s->fs->FSGET(s->h, 10, 7, 1); };
        if (signalled(call, &scene, &signal) && std::strcmp(signal.code, "FSGET03") == 0) signals.fetch_add(1);
        fs()->FSRLS(scene.h, b);
      }
      // End on a signal: the workspace must not stay inside its section.
      LjSignal last{};
      if (signalled([](Scene* s) { s->fs->FSGETDIRECT(s->h, 10, 7, 1); }, &scene, &last)) signals.fetch_add(1);
    });
  }
  std::thread reports([&] {
    while (!done.load()) fullReport(reporter);
  });
  for (std::thread& t : threads) t.join();
  done.store(true);
  reports.join();
  fullReport(reporter);

  EXPECT_EQ(signals.load(), kThreads * (kRounds + 1));
  for (QdHandle h : handles) {
    WorkspaceMemory* ws = record(h);
    EXPECT_EQ(ws->walkBusy.load(), 0u);
    EXPECT_EQ(ws->directErrors, 0);
  }
}

}  // namespace
}  // namespace qdmm::e2e
