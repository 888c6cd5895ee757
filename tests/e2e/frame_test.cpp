// The module frame through the loaded module: modMain's registrations,
// import resolution, the export announcement, the import check, and the
// module and workspace lifecycle entries with their failure paths.
#include <gmock/gmock.h>

#include <cstdio>

#include "e2e_fixture.h"

namespace qdmm::e2e {
namespace {

using qdhost::guidText;
using ::testing::ElementsAre;

class FrameTest : public E2eTest {};

// --- modMain ------------------------------------------------------------------

TEST_F(FrameTest, ModMainRegistersTheFourTablesWithTheirSizesGuidsAndVersions) {
  ASSERT_TRUE(host().runModMain());
  const auto regs = host().modules().registrations();
  ASSERT_EQ(regs.size(), 4u);
  struct Expected {
    QdGuid guid;
    uint16_t size;
  };
  // ModuleInterface, WorkspaceInterface, then the exports from the last record
  // to the first: ArInterface, FsInterface. Sizes are entries times 8.
  const Expected expected[4] = {{QD_GUID_MODULE_INTERFACE, 56},
                                {QD_GUID_WORKSPACE_INTERFACE, 24},
                                {QD_GUID_AR_INTERFACE, 160},
                                {QD_GUID_FS_INTERFACE, 160}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(guidText(regs[i].guid), guidText(expected[i].guid));
    EXPECT_EQ(regs[i].size, expected[i].size);
    EXPECT_EQ(regs[i].version, 1);
    EXPECT_EQ(regs[i].moduleId, host().moduleId());
    EXPECT_NE(regs[i].table, nullptr);
  }
  const auto version = host().modules().versionRecord(host().moduleId());
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(guidText(version->interfaceId), "C3335FE0-0869-101B-B35F-00608C21E232");
  // The module's own table names modMain as its entry 0.
  EXPECT_EQ(reinterpret_cast<const void*>(mi()->modMain), reinterpret_cast<const void*>(host().modules().modMain()));
}

struct RegisterCase {
  uint64_t nth;        // which registerInterface call is scripted
  uint32_t answer;     // its answer
  QdStatus status;     // modMain's answer
  size_t registered;   // tables the host keeps afterwards
  size_t calls;        // registerInterface calls made
};

class RegisterAnswerTest : public E2eTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterAnswerTest, OnlyExactlyOneIsAFailureAndStopsAtOnce) {
  const RegisterCase c = GetParam();
  host().modules().registerCue().answerOn(c.nth, c.answer);
  qdhost::StepResult r = host().runModMain();
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(host().modules().registrations().size(), c.registered);
  EXPECT_EQ(host().calls().count("registerInterface"), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegisterAnswerTest,
                         ::testing::Values(RegisterCase{1, 2, 0, 4, 4}, RegisterCase{2, 2, 0, 4, 4},
                                           RegisterCase{3, 2, 0, 4, 4}, RegisterCase{4, 7, 0, 4, 4},
                                           RegisterCase{1, 1, 1, 0, 1}, RegisterCase{2, 1, 1, 1, 2},
                                           RegisterCase{3, 1, 1, 2, 3}, RegisterCase{4, 1, 1, 3, 4}));

TEST_F(FrameTest, FailedGetInterfaceLeavesAllFourTablesUnregistered) {
  host().modules().getInterfaceCue().failOn(1);
  qdhost::StepResult r = host().runModMain();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(host().modules().registrations().empty());
  EXPECT_EQ(host().calls().count("registerInterface"), 0u);
}

// --- modResolve, modCheckImports, modNeedsInterface ---------------------------

// A resolver that refuses both optional imports after writing a real,
// call-recording table into their slots: if the module kept those slots, its
// set-up and tear-down would reach the decoys and the host would see calls.
QdStatus resolveRefusingOptionalWithDecoys(uint32_t zero, QdGuid guid, uint16_t version, const void** slot) {
  qdhost::Host& host = qdhost::Host::current();
  const int index = qdhost::importIndex(guid);
  if (index == QD_IMPORT_STORAGE_CLASS_REGISTRY) {
    *slot = host.storageClasses().table();
    return 1;
  }
  if (index == QD_IMPORT_PERF_DATA_SERVICE) {
    *slot = host.perf().table();
    return 3;
  }
  return host.modules().resolveImport(zero, guid, version, slot);
}

TEST_F(FrameTest, AbsentOptionalImportsLeaveTheirSlotsNullAndAreNeverCalled) {
  ASSERT_TRUE(host().runModMain());
  QdResolver resolver = *host().modules().resolver();
  resolver.resolveImport = resolveRefusingOptionalWithDecoys;
  EXPECT_EQ(mi()->modResolve(&resolver), 0);
  EXPECT_EQ(mi()->modCheckImports(0), 0);
  EXPECT_EQ(mi()->modCheckImports(host().moduleId()), 0);

  ASSERT_TRUE(host().runModListExports());
  ASSERT_TRUE(host().runModConstruct());
  running_ = true;
  ASSERT_TRUE(host().runBtreeSize(100, 40));
  const uint32_t id = newWorkspaceId();
  QdHandle h = host().workspaceHandle(id);
  for (int i = 0; i < 3; ++i) fs()->FSGET(h, 50, 7, 3);
  // Nothing is counted without the performance service.
  EXPECT_EQ(record(id)->fsgetCount, 0u);
  qdhost::StepResult r = host().stop(0);
  EXPECT_TRUE(r) << r.message;
  running_ = false;

  for (const char* op : {"registerStorageClass", "registerResource", "registerChart", "unregisterResource",
                         "unregisterChart"})
    EXPECT_EQ(host().calls().count(op), 0u) << op;
  EXPECT_TRUE(host().events().empty());
}

class RequiredImportTest : public E2eTest, public ::testing::WithParamInterface<int> {};

TEST_P(RequiredImportTest, RefusedRequiredImportIsLoggedAndLowerIndexesAreNeverRequested) {
  const int refused = GetParam();
  ASSERT_TRUE(host().runModMain());
  host().refuseImport(refused, 5);
  qdhost::StepResult r = host().runModResolve();
  EXPECT_EQ(r.status, 1);

  char expected[64];
  std::snprintf(expected, sizeof expected, "ifid resolution failed: RESARRAY[%d]", refused);
  const auto lines = host().eventLog().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, expected);
  EXPECT_EQ(lines[0].first, 0u);
  EXPECT_EQ(lines[0].third, 3u);
  EXPECT_EQ(lines[0].source, "Memory Mgr");

  std::vector<std::string> requested, expectedOrder;
  for (const qdhost::Call& c : host().calls().of("resolveImport")) {
    requested.push_back(c.texts.at(0));
    EXPECT_EQ(c.args.at(0), 0u);  // the leading 0
    EXPECT_EQ(c.args.at(1), 1u);  // version 1
  }
  for (int i = QD_IMPORT_COUNT - 1; i >= refused; --i) expectedOrder.push_back(guidText(qdhost::importGuids()[i]));
  EXPECT_EQ(requested, expectedOrder);
  // The required slot stays empty.
  EXPECT_EQ(mi()->modCheckImports(0), 1);
}

INSTANTIATE_TEST_SUITE_P(Indexes, RequiredImportTest, ::testing::Values(7, 10, 0));

TEST_F(FrameTest, CheckImportsRefusesAnotherModuleWithoutLookingAtTheSlots) {
  const uint32_t other = host().addModule("Sql Engine");
  ASSERT_TRUE(host().runModMain());
  // Before resolution the required slots are empty: the own handle and 0
  // look at them, another module's handle does not get that far.
  EXPECT_EQ(mi()->modCheckImports(0), 1);
  EXPECT_EQ(mi()->modCheckImports(host().moduleId()), 1);
  ASSERT_TRUE(host().runModResolve());
  EXPECT_EQ(mi()->modCheckImports(0), 0);
  EXPECT_EQ(mi()->modCheckImports(host().moduleId()), 0);
  EXPECT_EQ(mi()->modCheckImports(other), 1);
}

TEST_F(FrameTest, NeedsInterfaceAnswersOneForRequiredImportsOnly) {
  ASSERT_TRUE(host().runModMain());
  ASSERT_TRUE(host().runModResolve());
  const auto& guids = qdhost::importGuids();
  for (int i = 0; i < QD_IMPORT_COUNT; ++i) {
    const QdStatus expected = i == QD_IMPORT_STORAGE_CLASS_REGISTRY || i == QD_IMPORT_PERF_DATA_SERVICE ? 0 : 1;
    EXPECT_EQ(mi()->modNeedsInterface(guids[i]), expected) << "RESARRAY[" << i << "]";
  }
  EXPECT_EQ(mi()->modNeedsInterface(QD_GUID_FS_INTERFACE), 0);

  // The optional GUID is answered 0 although the identity service matched it.
  host().calls().clear();
  EXPECT_EQ(mi()->modNeedsInterface(guids[QD_IMPORT_PERF_DATA_SERVICE]), 0);
  bool matched = false;
  for (const qdhost::Call& c : host().calls().of("sameInterface"))
    matched = matched || (c.result != 0 && c.texts.at(1) == guidText(guids[QD_IMPORT_PERF_DATA_SERVICE]));
  EXPECT_TRUE(matched);
}

// --- modListExports -------------------------------------------------------------

TEST_F(FrameTest, ListExportsAnnouncesArInterfaceFirstThenFsInterfaceLast) {
  ASSERT_TRUE(host().runModMain());
  ASSERT_TRUE(host().runModListExports());
  const auto exports = host().modules().declaredExports();
  ASSERT_EQ(exports.size(), 2u);
  EXPECT_EQ(guidText(exports[0].guid), guidText(QD_GUID_AR_INTERFACE));
  EXPECT_EQ(exports[0].last, 0u);
  EXPECT_EQ(guidText(exports[1].guid), guidText(QD_GUID_FS_INTERFACE));
  EXPECT_EQ(exports[1].last, 1u);
  for (const auto& e : exports) {
    EXPECT_EQ(e.version, 1);
    EXPECT_EQ(e.moduleId, host().moduleId());
  }
}

TEST_F(FrameTest, ListExportsStopsAtTheFirstRefusal) {
  ASSERT_TRUE(host().runModMain());
  host().modules().declareCue().failOn(1);
  EXPECT_EQ(host().runModListExports().status, 1);
  EXPECT_EQ(host().calls().count("declareExport"), 1u);
}

// --- wsValidate, wsDestruct ----------------------------------------------------

TEST_F(FrameTest, ValidateAcceptsOwnRecordsAndMinusOneAndRefusesAForeignOwnerId) {
  start();
  const uint32_t a = newWorkspaceId();
  const uint32_t b = newWorkspaceId();
  EXPECT_EQ(host().validateWorkspace(a), 0);

  const size_t slotsBefore = host().calls().count("wmGetSlots");
  EXPECT_EQ(wi()->wsValidate(QD_WORKSPACE_ID_NONE), 0);
  EXPECT_EQ(host().calls().count("wmGetSlots"), slotsBefore);

  // Tag 288 but the owner id of another workspace.
  WorkspaceMemory* ws = record(a);
  ASSERT_EQ(ws->header.tag, 288u);
  ws->header.ownerId = b;
  EXPECT_EQ(host().validateWorkspace(a), 1);
  ws->header.ownerId = a;
  EXPECT_EQ(host().validateWorkspace(a), 0);
}

TEST_F(FrameTest, WorkspaceWhoseConstructionFailedIsNotValidAndDestructsWithoutReading) {
  start();
  // A workspace the manager keeps although the module's constructor failed.
  const uint32_t id = host().workspaces().open();
  host().workspaces().allocCue().failOn(1);
  EXPECT_EQ(wi()->wsConstruct(id, 1, 2, 3), nullptr);
  EXPECT_EQ(host().moduleRecord(id), nullptr);

  EXPECT_EQ(wi()->wsValidate(id), 1);
  const size_t freesBefore = host().calls().count("wmFree");
  EXPECT_EQ(wi()->wsDestruct(id), 0);
  EXPECT_EQ(host().calls().count("wmFree"), freesBefore);
  EXPECT_FALSE(hasEvent("Workspace destructor failed"));
  host().workspaces().beginClose(id);
  host().workspaces().close(id);
}

// An id the workspace manager does not know (a stale one): wmGetSlots answers
// null, and none of the three entries may read or store through it or hand
// it back to wmReleaseSlots.
TEST_F(FrameTest, UnknownWorkspaceIdIsNeitherReadNorReleased) {
  start();
  const uint32_t stale = 0x7777;
  ASSERT_EQ(host().workspaceHandle(stale), nullptr);
  EXPECT_EQ(wi()->wsValidate(stale), 1);
  EXPECT_EQ(wi()->wsDestruct(stale), 0);
  const uint64_t chunks = qdosLiveChunks();
  EXPECT_EQ(wi()->wsConstruct(stale, 1, 2, 3), nullptr);
  EXPECT_EQ(qdosLiveChunks(), chunks);
  EXPECT_EQ(host().workspaces().strayReleases(), 0u);
  EXPECT_EQ(host().workspaces().liveAllocations(), 0u);
  EXPECT_EQ(eventCount("Workspace constructor failed"), 1u);
}

// --- wsConstruct ------------------------------------------------------------------

TEST_F(FrameTest, ConstructorFillsTheHeaderAndGivesEachZoneItsFirstChunk) {
  start();
  const uint64_t chunksBefore = qdosLiveChunks();
  const uint32_t id = newWorkspaceId();
  const WorkspaceMemory* ws = record(id);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->header.tag, 288u);
  EXPECT_EQ(ws->header.ownerId, id);
  EXPECT_EQ(ws->header.slotArray, host().workspaceHandle(id));
  EXPECT_EQ(ws->header.kind, 1u);
  EXPECT_EQ(ws->header.words[0], qdhost::Host::kWsConstructArgs[0]);
  EXPECT_EQ(ws->header.words[1], qdhost::Host::kWsConstructArgs[1]);
  EXPECT_EQ(ws->header.words[3], qdhost::Host::kWsConstructArgs[2]);
  EXPECT_EQ(ws->directErrors, 0);
  EXPECT_EQ(ws->softFailure, 0);
  EXPECT_EQ(ws->fsgetCount, 0u);
  // The pools had enough: the four chunks came from them, not from the OS.
  EXPECT_EQ(qdosLiveChunks(), chunksBefore);
  const auto allocs = host().calls().of("wmAlloc");
  ASSERT_EQ(allocs.size(), 1u);
  EXPECT_THAT(allocs[0].args, ElementsAre(288u, 59u, 4u));
}

class WorkspaceAllocationFailure : public E2eTest {
  // Ten modules known before ours, so that its handle is 0xB.
  void configure(qdhost::Host& h) override {
    for (int i = 0; i < 10; ++i) h.addModule("Module " + std::to_string(i));
  }
};

TEST_F(WorkspaceAllocationFailure, IsLoggedWithTheModuleHandleInHex) {
  start();
  ASSERT_EQ(host().moduleId(), 11u);
  host().workspaces().allocCue().failOn(1);
  EXPECT_EQ(host().createWorkspace(), qdhost::Host::kNoWorkspace);
  EXPECT_EQ(eventCount("Workspace ws memory allocation failed for module: B"), 1u);
  EXPECT_EQ(host().calls().count("wmGetSlots"), 0u);
}

// LargeBtree's common pool holds a single chunk after FSBTREESIZE (two made,
// one given to the global pool), so a workspace's zone-5 assignment has to
// refill it from the OS; with the OS refusing, the constructor fails after
// zones 4 and 3 have their chunks.
class Zone5AssignmentFailure : public E2eTest {
 protected:
  void configure(qdhost::Host& h) override {
    h.config().set("MemoryManagement", "InitialLargeBtreeCommonPoolSize", "2");
    reports_.configure(h);
  }
  ReportDir reports_;
};

TEST_F(Zone5AssignmentFailure, GivesZone4And3ChunksBackAndLeavesNoRecord) {
  start();
  QdHandle global = host().globalHandle(host().moduleId());
  requestReport(fs(), global, QD_REPORT_FULL);
  auto files = reports_.files();
  ASSERT_EQ(files.size(), 1u);
  const std::string before = readFile(files[0]);
  const long permBefore = reportNumber(before, "Number of PERMZONE chunks:");
  const long tempBefore = reportNumber(before, "Number of TEMPZONE chunks:");
  ASSERT_GT(permBefore, 0);
  ASSERT_GT(tempBefore, 0);

  const uint64_t chunksBefore = qdosLiveChunks();
  qdosSetChunkBudget(0);
  EXPECT_EQ(host().createWorkspace(), qdhost::Host::kNoWorkspace);
  qdosSetChunkBudget(-1);
  EXPECT_EQ(eventCount("Workspace constructor failed"), 1u);
  EXPECT_TRUE(hasEvent("Large BTREE memory is low"));
  EXPECT_EQ(qdosLiveChunks(), chunksBefore);
  EXPECT_EQ(host().workspaces().liveAllocations(), 0u);
  EXPECT_TRUE(host().workspaceIds().empty());

  requestReport(fs(), global, QD_REPORT_FULL);
  files = reports_.files();
  ASSERT_GE(files.size(), 2u);
  const std::string after = readFile(files.back());
  EXPECT_EQ(reportNumber(after, "Number of PERMZONE chunks:"), permBefore);
  EXPECT_EQ(reportNumber(after, "Number of TEMPZONE chunks:"), tempBefore);

  // With memory again a workspace is made as usual.
  EXPECT_NE(host().createWorkspace(), qdhost::Host::kNoWorkspace);
}

// --- wsDestruct ---------------------------------------------------------------------

TEST_F(FrameTest, DestructorReturnsABigChunkToTheOsAndTheRestToThePools) {
  start();
  const uint64_t chunks = qdosLiveChunks();
  const uint64_t bytes = qdosLiveChunkBytes();
  const uint32_t id = newWorkspaceId();
  QdHandle h = host().workspaceHandle(id);
  void* big = fs()->FSGET(h, 1u << 20, 7, 3);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(qdosLiveChunks(), chunks + 1);
  EXPECT_GE(qdosLiveChunkBytes(), bytes + (1u << 20));
  EXPECT_EQ(host().destroyWorkspace(id), 0);
  EXPECT_EQ(qdosLiveChunks(), chunks);
  EXPECT_EQ(qdosLiveChunkBytes(), bytes);
  EXPECT_FALSE(hasEvent("Workspace destructor failed"));
}

// --- modConstruct, modDestruct --------------------------------------------------------

TEST_F(FrameTest, FailedWmAddModIsLoggedAndLeavesTheSetUpForTearDown) {
  host().workspaces().addModCue().failOn(1);
  qdhost::StepResult r = host().start();
  EXPECT_EQ(r.step, qdhost::Step::ModConstruct);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(eventCount("wmAddMod() failed"), 1u);
  EXPECT_GT(qdosLiveChunks(), 0u);  // the set-up stays in place
  // The module is not registered, so unregistering fails; reason 6 tears
  // down all the same.
  EXPECT_EQ(host().runModDestruct(6).status, 1);
  EXPECT_EQ(eventCount("wmDeleteMod() failed"), 1u);
  EXPECT_EQ(qdosLiveChunks(), 0u);
}

// FSBTREESIZE (the step after modConstruct) refused by the OS part-way: the
// module still tears down completely.
struct BtreeCase {
  int64_t budget;     // chunks the OS still gives
  const char* event;  // the refusal logged
};

class BtreeSizeFailure : public E2eTest, public ::testing::WithParamInterface<BtreeCase> {};

TEST_P(BtreeSizeFailure, LeavesNothingBehindAtTearDown) {
  ASSERT_TRUE(host().start());
  running_ = true;
  qdosSetChunkBudget(GetParam().budget);
  EXPECT_EQ(host().runBtreeSize(100, 40).status, 1);
  qdosSetChunkBudget(-1);
  EXPECT_EQ(eventCount(GetParam().event), 1u);
}

// LargeBtree chunks: 1000 nodes of 160 bytes + 16; SmallBtree: 100 of 96 + 16.
// 0: the first LargeBtree chunk; 20: the first SmallBtree chunk; 25: the sixth.
INSTANTIATE_TEST_SUITE_P(Budgets, BtreeSizeFailure,
                         ::testing::Values(BtreeCase{0, "OS memory allocation of 160016 bytes failed in OSAlloc()"},
                                           BtreeCase{20, "OS memory allocation of 9616 bytes failed in OSAlloc()"},
                                           BtreeCase{25, "OS memory allocation of 9616 bytes failed in OSAlloc()"}));

struct DeleteModCase {
  uint32_t reason;
  bool tearsDown;
};

class DeleteModFailure : public E2eTest, public ::testing::WithParamInterface<DeleteModCase> {};

TEST_P(DeleteModFailure, AnswersOneAndTearsDownOnlyForReasonSix) {
  const DeleteModCase c = GetParam();
  start();
  ASSERT_GT(qdosLiveChunks(), 0u);
  host().workspaces().deleteModCue().failOn(1);
  EXPECT_EQ(host().runModDestruct(c.reason).status, 1);
  EXPECT_EQ(eventCount("wmDeleteMod() failed"), 1u);
  EXPECT_FALSE(hasEvent("GlobalDestructor() failed"));
  if (c.tearsDown) {
    EXPECT_EQ(qdosLiveChunks(), 0u);
    EXPECT_EQ(qdosLiveHeapBlocks(), 0u);
  } else {
    EXPECT_GT(qdosLiveChunks(), 0u);
    // Still working: a workspace can be made and used.
    QdHandle h = newWorkspace();
    EXPECT_NE(fs()->FSGET(h, 64, 7, 4), nullptr);
    ASSERT_EQ(host().destroyWorkspace(host().workspaceIds().at(0)), 0);
    // The second call unregisters and tears down: all memory back.
    EXPECT_EQ(host().runModDestruct(6).status, 0);
    EXPECT_EQ(qdosLiveChunks(), 0u);
  }
  markStopped();
}

INSTANTIATE_TEST_SUITE_P(Reasons, DeleteModFailure,
                         ::testing::Values(DeleteModCase{6, true}, DeleteModCase{0, false}, DeleteModCase{5, false}));

}  // namespace
}  // namespace qdmm::e2e
