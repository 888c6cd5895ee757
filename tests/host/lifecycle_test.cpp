// The module manager and the lifecycle: server order, what is registered and
// resolved, the refusal cues, loading by path, the one-live-host rule.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "host_fixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using qdhost::Host;
using qdhost::Step;

namespace {

// The steps lifecycleOps picks out of the host's call log, which also records calls such as
// resolveImport and wmDeleteMod. A step missing from this list would drop out of the order check
// without failing it.
const std::vector<std::string> kLifecycleOps = {"modMain",         "modResolve",   "modListExports",
                                                "modCheckImports", "modConstruct", "FSBTREESIZE",
                                                "modDestruct"};

// Filters the call log without sorting it or dropping repeats, so a comparison with the result
// catches a step that ran twice or too early as well as one that never ran.
std::vector<std::string> lifecycleOps(Host& host) {
  std::vector<std::string> out;
  for (const std::string& op : host.calls().ops())
    if (std::find(kLifecycleOps.begin(), kLifecycleOps.end(), op) != kLifecycleOps.end())
      out.push_back(op);
  return out;
}

TEST_F(HostWithFakeModule, StartAndStopRunTheServerOrder) {
  start();
  ASSERT_TRUE(host.stop(0));
  EXPECT_THAT(lifecycleOps(host), ElementsAre("modMain", "modResolve", "modListExports",
                                              "modCheckImports", "modConstruct", "FSBTREESIZE",
                                              "modDestruct"));
  EXPECT_EQ(host.moduleId(), 1u);
  // Two different sizes show that FSBTREESIZE got the large node size first and the small one
  // second; equal values would hide a swap.
  EXPECT_EQ(fake::state().btreeLarge, 100u);
  EXPECT_EQ(fake::state().btreeSmall, 40u);
  // The argument of modDestruct is the reason given to stop(), 0 here.
  EXPECT_EQ(host.calls().of("modDestruct").at(0).args.at(0), 0u);
  EXPECT_EQ(host.calls().count("wmDeleteMod"), 1u);
}

TEST_F(HostWithFakeModule, RegisteredTablesAreKeptWithSizeAndOwner) {
  start();
  const auto regs = host.modules().registrations();
  ASSERT_EQ(regs.size(), 3u);
  EXPECT_TRUE(qdGuidEqual(regs[0].guid, QD_GUID_MODULE_INTERFACE));
  // Sizes are in bytes, so a table of 7 entries counts as 56 where a pointer takes 8.
  EXPECT_EQ(regs[0].size, 7 * sizeof(void*));
  EXPECT_EQ(regs[1].size, 3 * sizeof(void*));
  EXPECT_EQ(regs[2].size, 20 * sizeof(void*));
  for (const auto& r : regs) EXPECT_EQ(r.moduleId, host.moduleId());
  ASSERT_NE(host.fs(), nullptr);
  // The same address, not merely equal contents: callers of host.fs() go straight into the
  // module's own table, which it registers third.
  EXPECT_EQ(host.fs(), regs[2].table);
  EXPECT_EQ(host.ar(), nullptr);  // the fake registers no ArInterface
  const auto version = host.modules().versionRecord(host.moduleId());
  ASSERT_TRUE(version);
  EXPECT_STREQ(version->moduleName, fake::kName);
}

TEST_F(HostWithFakeModule, ResolveHandsOutTheHostsOwnServicesFromIndex12Down) {
  start();
  const auto resolves = host.calls().of("resolveImport");
  ASSERT_EQ(resolves.size(), 13u);
  for (int i = 0; i < 13; ++i) {
    // Call i asks for import 12 - i: call 0 is import 12, call 5 is import 7 and call 12 is import
    // 0.
    EXPECT_EQ(resolves[i].texts[0], qdhost::guidText(qdhost::importGuids()[12 - i]));
    EXPECT_EQ(resolves[i].result, 0u);
  }
  // Ordered by import index, the reverse of the order of the calls above. Comparing addresses
  // proves that each slot holds the host's own table.
  const void* expected[13] = {
      host.workspaces().table(), host.basics().import1(),     host.basics().identity(),
      host.basics().memory(),    host.zoneZero().table(),     host.config().table(),
      host.errors().workspaceTable(), host.directory().table(), host.errors().directTable(),
      host.status().table(),     host.sessions().table(),     host.storageClasses().table(),
      host.perf().table(),
  };
  for (int i = 0; i < 13; ++i) EXPECT_EQ(fake::state().imports[i], expected[i]) << "import " << i;
}

TEST_F(HostWithFakeModule, RegisteredTablesResolveForOtherModules) {
  start();
  const void* slot = nullptr;
  EXPECT_EQ(host.modules().resolveImport(0, QD_GUID_FS_INTERFACE, 1, &slot), 0u);
  EXPECT_EQ(slot, host.fs());
  // The same GUID is found with 1 and refused with 2, so the GUID alone does not decide the match.
  // The slot still holds the earlier pointer, which is why the refusals are judged by status only.
  EXPECT_NE(host.modules().resolveImport(0, QD_GUID_FS_INTERFACE, 2, &slot), 0u);
  EXPECT_NE(host.modules().resolveImport(0, QD_GUID_AR_INTERFACE, 1, &slot), 0u);
}

// One way to make a start fail: arrange sets a cue on the host before the start, and failingStep
// is where the start must then end. PrintTo lets a failing test show the case's name.
struct FaultCase {
  const char* name;
  std::function<void(Host&)> arrange;
  Step failingStep;
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class HostLifecycleFault : public HostWithFakeModule, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HostLifecycleFault, StartStopsAtTheStepTheCueBreaks) {
  GetParam().arrange(host);
  const qdhost::StepResult result = host.start(100, 40);
  EXPECT_FALSE(result);
  EXPECT_EQ(result.step, GetParam().failingStep) << result.message;
  // Every case expects status 1 from the broken step, so a new case whose step answers something
  // else needs this expectation changed too.
  EXPECT_EQ(result.message, std::string(qdhost::stepName(GetParam().failingStep)) + " answered 1");
}

INSTANTIATE_TEST_SUITE_P(
    Cues, HostLifecycleFault,
    ::testing::Values(
        FaultCase{"GetInterfaceFails", [](Host& h) { h.modules().getInterfaceCue().failAlways(); },
                  Step::ModMain},
        FaultCase{"FirstRegistrationAnswers1",
                  [](Host& h) { h.modules().registerCue().failOn(1); }, Step::ModMain},
        FaultCase{"ExportRefused", [](Host& h) { h.modules().declareCue().failAlways(); },
                  Step::ModListExports},
        FaultCase{"WmAddModFails", [](Host& h) { h.workspaces().addModCue().failAlways(); },
                  Step::ModConstruct}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostWithFakeModule, RefusedImport7EndsResolutionThere) {
  host.refuseImport(QD_IMPORT_MODULE_DIRECTORY, 3);
  EXPECT_EQ(host.start().step, Step::ModResolve);
  const auto resolves = host.calls().of("resolveImport");
  // The refused call is logged as well, so it is the last of the six and carries the status 3 set
  // above. Imports 6 to 0 are never asked for.
  ASSERT_EQ(resolves.size(), 6u);  // 12 down to 7
  EXPECT_EQ(resolves.back().texts[0], qdhost::guidText(QD_GUID_MODULE_DIRECTORY));
  EXPECT_EQ(resolves.back().result, 3u);
  EXPECT_EQ(fake::state().imports[7], nullptr);
  EXPECT_THAT(host.events(), ElementsAre("fake: import 7 unresolved"));
}

TEST_F(HostWithFakeModule, RegistrationAnswered2IsStillKept) {
  // The cue counts registrations from 1 while the log below counts from 0, so answerOn(3, 2) shows
  // up at(2). The third registration is the FsInterface table, hence the check on host.fs().
  host.modules().registerCue().answerOn(3, 2);
  ASSERT_TRUE(host.start());
  EXPECT_EQ(host.calls().of("registerInterface").at(2).result, 2u);
  EXPECT_NE(host.fs(), nullptr);
}

TEST_F(HostWithFakeModule, OptionalServicesCanBeAbsent) {
  host.refuseImport(QD_IMPORT_STORAGE_CLASS_REGISTRY);
  host.refuseImport(QD_IMPORT_PERF_DATA_SERVICE);
  start();
  EXPECT_EQ(fake::state().imports[11], nullptr);
  EXPECT_EQ(fake::state().imports[12], nullptr);
  // Import 10 is asked for after 12 and 11, so a filled slot shows that resolution went on past
  // both refusals.
  EXPECT_NE(fake::state().imports[10], nullptr);
}

TEST_F(HostWithFakeModule, StopReportsAFailedModDestruct) {
  start();
  // Set only after the start, so that the module is fully up and the refused wmDeleteMod surfaces
  // as the status of modDestruct.
  host.workspaces().deleteModCue().failAlways();
  const auto result = host.stop(QD_DESTRUCT_REASON_FORCE);
  EXPECT_EQ(result.step, Step::ModDestruct);
  EXPECT_EQ(result.status, 1u);
}

TEST_F(HostWithFakeModule, StepsNeedARegisteredModuleInterface) {
  // Without modMain no table is registered to call modResolve through, so the step has to fail
  // with a message of its own.
  const auto result = host.runModResolve();
  EXPECT_FALSE(result);
  EXPECT_EQ(result.message, "modResolve: no ModuleInterface registered");
}

TEST_F(HostWithFakeModule, EventLogKeepsTextAndConstantsInOrderAndWritesAFile) {
  // The process id keeps test processes running at the same time from sharing the file.
  const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_qdhost_events.log";
  ASSERT_TRUE(host.eventLog().writeTo(path));
  start();
  fake::log("first");
  host.hostServices()->logEvent(7, "second", 9, "Other");
  const auto lines = host.eventLog().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, 0u);
  EXPECT_EQ(lines[0].third, 3u);
  EXPECT_EQ(lines[0].source, fake::kName);
  EXPECT_EQ(lines[1].first, 7u);
  EXPECT_EQ(lines[1].text, "second");
  EXPECT_EQ(lines[1].third, 9u);
  // The host is still alive here, so both lines must have reached the file without waiting for the
  // log to be closed. The file gets source and text, not the two numbers.
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "Fake Module: first\nOther: second\n");
  std::remove(path.c_str());
}

TEST_F(HostWithFakeModule, UnexpectedTableEntriesAreRecorded) {
  start();
  // Treats the table as a plain array of function pointers to call entry 4, counted from 0; the
  // record must name both the table and that index.
  reinterpret_cast<const QdPlaceholder*>(wm())[4]();
  const auto calls = host.calls().of("placeholder");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].texts[0], "WorkspaceManager");
  EXPECT_EQ(calls[0].args[0], 4u);
}

TEST(HostLoading, LoadsAModuleByPathAndStartsIt) {
  Host host;
  ASSERT_TRUE(host.loadModule(QDHOST_FAKE_MODULE_PATH)) << host.lastError();
  ASSERT_NE(host.versionQuery(), nullptr);
  const auto result = host.start(64, 32);
  ASSERT_TRUE(result) << result.message;
  const std::uint32_t ws = host.createWorkspace();
  EXPECT_EQ(host.validateWorkspace(ws), 0u);
  EXPECT_EQ(host.destroyWorkspace(ws), 0u);
  EXPECT_TRUE(host.stop(0));
  // The record wsConstruct took with wmAlloc must have been given back by now.
  EXPECT_EQ(host.workspaces().liveAllocations(), 0u);
}

TEST(HostLoading, ExplainsWhyAModuleCannotLoad) {
  Host host;
  EXPECT_FALSE(host.loadModule("/nonexistent/libnothing.so"));
  EXPECT_THAT(host.lastError(), HasSubstr("cannot load module /nonexistent/libnothing.so"));
  // Passed on to dlopen, a null path would mean the running program itself and could succeed, so
  // it needs its own refusal.
  EXPECT_FALSE(host.loadModule(static_cast<const char*>(nullptr)));
  EXPECT_EQ(host.lastError(), "no module path given");
  // The C math library loads without trouble, which takes the test past dlopen to the missing
  // export.
  EXPECT_FALSE(host.loadModule("libm.so.6"));
  EXPECT_EQ(host.lastError(), "module libm.so.6 does not export modMain");
  EXPECT_EQ(host.moduleId(), 0u);
  EXPECT_FALSE(host.start());
}

TEST(HostLoading, OnlyOneHostLivesAtATime) {
  {
    Host host;
    EXPECT_EQ(&Host::current(), &host);
    EXPECT_THROW(Host second, std::logic_error);
    // The refused constructor must not have replaced or cleared the host that was already current.
    EXPECT_EQ(&Host::current(), &host);
  }
  // The inner scope has ended, so the destructor must have cleared the current host; otherwise the
  // next constructor would throw.
  EXPECT_EQ(Host::currentOrNull(), nullptr);
  Host again;
  EXPECT_EQ(Host::currentOrNull(), &again);
}

}  // namespace
