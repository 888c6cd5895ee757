// Handles that name no record of this module: a null handle, a workspace
// whose module slot wsDestruct has cleared, and a slot that holds a record
// that is not ours. Every entry that needs the workspace refuses them on the
// DirectErrors route (there is no workspace to signal against), the soft
// variant logs and answers null, and nothing of the module is touched: a
// later FSGET, a full report and the tear-down all still work. Also the
// second wsConstruct of one workspace.
#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace qdmm::e2e {
namespace {

using qdhost::Route;
using qdhost::SignalKind;

class BadHandleTest : public E2eTest {
 protected:
  void configure(qdhost::Host& h) override { reports_.configure(h); }

  void SetUp() override {
    E2eTest::SetUp();
    if (HasFatalFailure()) return;
    start();
    if (HasFatalFailure()) return;
    h_ = newWorkspace();
    block_ = fs()->FSGET(h_, 40, 7, 3);
    ASSERT_NE(block_, nullptr);
    // A full array: every growth needs a bigger block.
    array_ = ar()->ARCREATE(h_, 4, 8, 8, 3);
    ASSERT_NE(array_, nullptr);
    ASSERT_EQ(ar()->ARCOUNT(h_, &array_), 8);

    // A workspace whose record wsDestruct has already taken away: the slot
    // array is still the server's, its module slot is empty.
    staleId_ = newWorkspaceId();
    ASSERT_EQ(wi()->wsDestruct(staleId_), 0);
    ASSERT_EQ(record(staleId_), nullptr);

    // A workspace whose module slot holds a record of another kind for the
    // duration of the test.
    foreignId_ = newWorkspaceId();
    slot_ = *host().workspaces().moduleSlot(host().moduleId());
    QdHandle foreign = host().workspaceHandle(foreignId_);
    saved_ = foreign[slot_];
    QdHandleHeader header{};
    header.tag = 77;
    header.ownerId = foreignId_;
    header.kind = QD_HANDLE_KIND_WORKSPACE;
    std::memcpy(foreignRecord_, &header, sizeof header);
    foreign[slot_] = foreignRecord_;
  }

  void TearDown() override {
    restoreForeign();
    E2eTest::TearDown();
  }

  void restoreForeign() {
    if (saved_ != nullptr) host().workspaceHandle(foreignId_)[slot_] = saved_;
    saved_ = nullptr;
  }

  const QdArInterface* ar() { return host().ar(); }

  struct BadHandle {
    const char* name;
    QdHandle h;
  };
  std::vector<BadHandle> badHandles() {
    return {{"null handle", nullptr},
            {"cleared module slot", host().workspaceHandle(staleId_)},
            {"foreign record", host().workspaceHandle(foreignId_)}};
  }

  // The module is still whole: the good workspace allocates and releases,
  // its block and array are as they were, and a full report completes.
  void expectStillUsable() {
    restoreForeign();
    void* b = fs()->FSGET(h_, 100, 7, 4);
    ASSERT_NE(b, nullptr);
    fs()->FSRLS(h_, b);
    EXPECT_EQ(fs()->FSOSIZE(h_, block_), 40u);
    EXPECT_EQ(ar()->ARCOUNT(h_, &array_), 8);
    EXPECT_EQ(arrayHeader()->capacity, 8);
    EXPECT_EQ(record(h_)->directErrors, 0);
    EXPECT_EQ(record(h_)->softFailure, 0);
    requestReport(fs(), h_, QD_REPORT_FULL);
    const std::vector<std::string> files = reports_.files();
    ASSERT_FALSE(files.empty());
    EXPECT_THAT(readFile(files.back()), ::testing::HasSubstr("FSREPORT END"));
  }

  QdArrayHeader* arrayHeader() {
    return reinterpret_cast<QdArrayHeader*>(static_cast<unsigned char*>(array_) - sizeof(QdArrayHeader));
  }

  ReportDir reports_;
  QdHandle h_ = nullptr;
  void* block_ = nullptr;
  void* array_ = nullptr;
  uint32_t staleId_ = 0;
  uint32_t foreignId_ = 0;
  uint32_t slot_ = 0;
  void* saved_ = nullptr;
  alignas(16) unsigned char foreignRecord_[288] = {};
};

// What one entry answers for a handle with no record of ours.
struct Refusal {
  const char* entry;
  std::function<void(QdHandle)> call;
  SignalKind kind;
  const char* code;  // Error: the code; NoMemory: ignored
  uint32_t value;    // NoMemory: the value
};

TEST_F(BadHandleTest, EntriesThatNeedTheWorkspaceRefuseOnTheDirectRoute) {
  const int32_t one = 1;
  const std::vector<Refusal> cases = {
      {"FSGET", [&](QdHandle h) { fs()->FSGET(h, 16, 7, 3); }, SignalKind::Error, "FSGET05", 0},
      {"FSGETFILL", [&](QdHandle h) { fs()->FSGETFILL(h, 16, 7, 3, 1); }, SignalKind::Error, "FSGET05", 0},
      {"FSGETDIRECT", [&](QdHandle h) { fs()->FSGETDIRECT(h, 16, 7, 3); }, SignalKind::Error, "FSGET05", 0},
      {"FSGETFILLDIRECT", [&](QdHandle h) { fs()->FSGETFILLDIRECT(h, 16, 7, 3, 1); }, SignalKind::Error, "FSGET05", 0},
      {"FSCOPY", [&](QdHandle h) { fs()->FSCOPY(h, block_, 3); }, SignalKind::Error, "FSGET05", 0},
      {"FSCOPY null source", [&](QdHandle h) { fs()->FSCOPY(h, nullptr, 3); }, SignalKind::Error, "FSGET05", 0},
      {"FSCOPYDOUBLE", [&](QdHandle h) { fs()->FSCOPYDOUBLE(h, block_, 3); }, SignalKind::Error, "FSGET05", 0},
      {"FSRLS", [&](QdHandle h) { fs()->FSRLS(h, block_); }, SignalKind::Error, "FSRLS03", 0},
      {"FSRLSDIRECT", [&](QdHandle h) { fs()->FSRLSDIRECT(h, block_); }, SignalKind::Error, "FSRLS03", 0},
      {"FSRESIZE", [&](QdHandle h) { fs()->FSRESIZE(h, block_, 64); }, SignalKind::Error, "FSRESIZE02", 0},
      {"FSNOMEMORY", [&](QdHandle h) { fs()->FSNOMEMORY(h); }, SignalKind::NoMemory, "", 256},
      {"FSSTACKCHECK", [&](QdHandle h) { fs()->FSSTACKCHECK(h, 0xFFFFFFFFu); }, SignalKind::NoMemory, "", 4096},
      {"ARCREATE", [&](QdHandle h) { ar()->ARCREATE(h, 4, 1, 8, 3); }, SignalKind::Error, "FSGET05", 0},
      {"ARCREATEFILL", [&](QdHandle h) { ar()->ARCREATEFILL(h, 4, 1, 8, 3, 0); }, SignalKind::Error, "FSGET05", 0},
      {"ARCREATEDIRECT", [&](QdHandle h) { ar()->ARCREATEDIRECT(h, 4, 1, 8, 3); }, SignalKind::Error, "FSGET05", 0},
      {"ARCOPY", [&](QdHandle h) { ar()->ARCOPY(h, &array_, 3); }, SignalKind::Error, "FSGET05", 0},
      {"ARFREE", [&](QdHandle h) { ar()->ARFREE(h, &array_); }, SignalKind::Error, "FSRLS03", 0},
      {"ARFREEDIRECT", [&](QdHandle h) { ar()->ARFREEDIRECT(h, &array_); }, SignalKind::Error, "FSRLS03", 0},
      {"ARGROW", [&](QdHandle h) { ar()->ARGROW(h, &array_, 1); }, SignalKind::Error, "FSRESIZE02", 0},
      {"ARGROWFILL", [&](QdHandle h) { ar()->ARGROWFILL(h, &array_, 1, 0); }, SignalKind::Error, "FSRESIZE02", 0},
      {"ARINSERT", [&](QdHandle h) { ar()->ARINSERT(h, &array_, 8); }, SignalKind::Error, "FSRESIZE02", 0},
      {"ARAPPEND", [&](QdHandle h) { ar()->ARAPPEND(h, &array_, &one, 1, 1); }, SignalKind::Error, "FSRESIZE02", 0},
      {"ARSETCOUNT", [&](QdHandle h) { ar()->ARSETCOUNT(h, &array_, 9); }, SignalKind::Error, "FSRESIZE02", 0},
      {"AREXTEND", [&](QdHandle h) { ar()->AREXTEND(h, &array_, 1); }, SignalKind::Error, "FSRESIZE02", 0},
      {"ARSHRINK", [&](QdHandle h) { ar()->ARSHRINK(h, &array_, 1); }, SignalKind::Error, "FSRESIZE02", 0},
      {"ARDELETE", [&](QdHandle h) { ar()->ARDELETE(h, &array_, 8); }, SignalKind::Error, "ARDELETE01", 0},
      {"AROVERFLOW", [&](QdHandle h) { ar()->AROVERFLOW(h); }, SignalKind::NoMemory, "", 0x10000},
  };
  for (const BadHandle& bad : badHandles()) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(std::string(c.entry) + " with " + bad.name);
      qdhost::Signal s = signalOf([&] { c.call(bad.h); });
      EXPECT_EQ(s.route(), Route::Direct);
      EXPECT_EQ(s.kind(), c.kind);
      if (c.kind == SignalKind::Error) {
        EXPECT_EQ(s.code(), c.code);
      } else {
        EXPECT_EQ(s.value(), c.value);
      }
    }
  }
  expectStillUsable();
}

TEST_F(BadHandleTest, SoftAndQuietEntriesAnswerWithoutTouchingAnything) {
  for (const BadHandle& bad : badHandles()) {
    SCOPED_TRACE(bad.name);
    const size_t logged = eventCount("system error FSGET05");
    EXPECT_EQ(fs()->FSGETSOFT(bad.h, 16, 7, 3), nullptr);
    EXPECT_EQ(eventCount("system error FSGET05"), logged + 1);

    // A null block is nothing to release or resize, whatever the handle.
    fs()->FSRLS(bad.h, nullptr);
    fs()->FSRLSDIRECT(bad.h, nullptr);
    EXPECT_EQ(fs()->FSRESIZE(bad.h, nullptr, 8), nullptr);

    // Zone-zero storage hears of workspaces only: nothing is passed on.
    EXPECT_EQ(fs()->FSZONEZERO(bad.h), 1);
    EXPECT_EQ(host().zoneZero().workspaceCalls(bad.h), 0u);

    // No caller's workspace to report on: nothing written, no number used.
    requestReport(fs(), bad.h, 7);
    requestReport(fs(), bad.h, QD_REPORT_FULL);
    fs()->FSREPORT(bad.h, nullptr);
    EXPECT_TRUE(reports_.files().empty());
  }
  expectStillUsable();
  ASSERT_EQ(reports_.files().size(), 1u);
  EXPECT_THAT(reports_.files()[0], ::testing::EndsWith("_1.log"));
}

TEST_F(BadHandleTest, QueriesNeedTheHandleOnlyForTheBlockLayout) {
  // A stale or foreign handle is still a workspace handle: the block's own
  // header answers, as do the array reads that never look at the handle.
  for (const BadHandle& bad : badHandles()) {
    if (bad.h == nullptr) continue;
    SCOPED_TRACE(bad.name);
    EXPECT_EQ(fs()->FSOSIZE(bad.h, block_), 40u);
    EXPECT_EQ(fs()->FSOTYP(bad.h, block_), 7);
    EXPECT_EQ(fs()->FSOZONE(bad.h, block_), 3);
    EXPECT_EQ(ar()->ARZONE(bad.h, &array_), 3);
  }
  // A null handle does not tell the layout: each query refuses it with its
  // code for a missing argument, on the direct route.
  const std::vector<std::pair<const char*, std::function<void()>>> queries = {
      {"FSOSIZE04", [&] { fs()->FSOSIZE(nullptr, block_); }},
      {"FSOSIZE04", [&] { fs()->FSOTYP(nullptr, block_); }},
      {"FSOSIZE04", [&] { fs()->FSSETTYP(nullptr, block_, 9); }},
      {"FSOZONE01", [&] { fs()->FSOZONE(nullptr, block_); }},
      {"FSOZONE01", [&] { ar()->ARZONE(nullptr, &array_); }},
  };
  for (const auto& [code, call] : queries) {
    qdhost::Signal s = signalOf(call);
    EXPECT_EQ(s.route(), Route::Direct);
    EXPECT_EQ(s.code(), code);
  }
  EXPECT_EQ(fs()->FSOTYP(h_, block_), 7) << "FSSETTYP with a null handle changed the type";
  // Reads of the array alone and a growth within the capacity never need it.
  EXPECT_EQ(ar()->ARCOUNT(nullptr, &array_), 8);
  EXPECT_EQ(ar()->ARELSIZE(nullptr, &array_), 4);
  EXPECT_EQ(ar()->ARLAST(nullptr, &array_), static_cast<unsigned char*>(array_) + 28);
  EXPECT_EQ(ar()->ARDELETE(nullptr, &array_, 7), 7);
  EXPECT_EQ(ar()->ARGROW(nullptr, &array_, 1), static_cast<unsigned char*>(array_) + 28);
  expectStillUsable();
}

TEST_F(BadHandleTest, ANullReportRequestAsksForTheWorkspacesOwnReport) {
  fs()->FSREPORT(h_, nullptr);
  ASSERT_EQ(reports_.files().size(), 1u);
  const std::string text = readFile(reports_.files()[0]);
  char heading[80];
  std::snprintf(heading, sizeof heading, "Examining chunks assigned to workspace 0X%X:", headerOf(h_)->ownerId);
  EXPECT_THAT(text, ::testing::HasSubstr(heading));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Common Pool Report")));
  EXPECT_THAT(text, ::testing::HasSubstr("FSREPORT END"));
}

// --- a second wsConstruct ------------------------------------------------------------

class SecondConstructTest : public E2eTest {};

TEST_F(SecondConstructTest, IsRefusedAndLeavesTheFirstRecordAsItWas) {
  start();
  const uint32_t id = newWorkspaceId();
  QdHandle h = host().workspaceHandle(id);
  WorkspaceMemory* first = record(id);
  void* b = fs()->FSGET(h, 300, 9, 3);
  ASSERT_NE(b, nullptr);
  const auto* chunks = first->store.chunks;
  const uint64_t liveChunks = qdosLiveChunks();
  const size_t records = host().workspaces().liveAllocations();

  EXPECT_EQ(wi()->wsConstruct(id, 1, 2, 3), nullptr);

  char line[80];
  std::snprintf(line, sizeof line, "Workspace ws memory already constructed for workspace: 0X%X", id);
  EXPECT_TRUE(hasEvent(line));
  EXPECT_EQ(record(id), first);
  EXPECT_EQ(first->header.tag, 288u);
  EXPECT_EQ(first->header.words[0], qdhost::Host::kWsConstructArgs[0]);
  EXPECT_EQ(first->header.words[3], qdhost::Host::kWsConstructArgs[2]);
  EXPECT_EQ(first->store.chunks, chunks);
  EXPECT_EQ(qdosLiveChunks(), liveChunks);
  EXPECT_EQ(host().workspaces().liveAllocations(), records);
  EXPECT_EQ(host().workspaces().outstandingSlotUses(), 0);
  EXPECT_EQ(host().validateWorkspace(id), 0);
  // The first record still serves the workspace and gives everything back.
  EXPECT_EQ(fs()->FSOSIZE(h, b), 300u);
  fs()->FSRLS(h, b);
  EXPECT_EQ(host().destroyWorkspace(id), 0);
}

}  // namespace
}  // namespace qdmm::e2e
