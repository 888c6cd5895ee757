// The error services, the module directory, the performance-data service,
// the storage-class registry and the two small utilities.
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "host_fixture.h"

using qdhost::Route;
using qdhost::Signal;
using qdhost::SignalKind;

namespace {

// Calls the host's service tables directly, and once through the module, and checks what they
// answer and what they record. Each parameterized case raises one kind of signal and expects it
// twice: as the C++ exception that leaves the call and as the entry kept in raised(). Tests that
// need a workspace handle or the module's version record use the fixture and start it; the rest
// work on a plain host without a module.
struct SignalCase {
  const char* op;
  // Receives a workspace handle in every case; the direct route has no parameter for it and leaves
  // it unused.
  std::function<void(qdhost::Host&, QdHandle)> raise;
  Route route;
  SignalKind kind;
  const char* code;
  // The number handed to the no-memory calls, 256 or 65536; 0 in the error cases.
  std::uint32_t value;
  bool withHandle;
  friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.op; }
};

class HostErrorService : public HostWithFakeModule, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(HostErrorService, ThrowsASignalWithRouteCodeValueAndHandle) {
  start();
  const QdHandle h = host.workspaceHandle(host.createWorkspace());
  const SignalCase& c = GetParam();
  try {
    c.raise(host, h);
    // Reached only when the call returned instead of throwing. FAIL also leaves the test body, so
    // the checks after the handler run only after a catch.
    FAIL() << c.op << " returned";
  } catch (const Signal& signal) {
    EXPECT_EQ(signal.route(), c.route);
    EXPECT_EQ(signal.kind(), c.kind);
    EXPECT_EQ(signal.code(), c.code);
    EXPECT_EQ(signal.value(), c.value);
    EXPECT_EQ(signal.handle(), c.withHandle ? h : nullptr);
  }
  // The host has logged the call and kept the signal although control left by an exception; both
  // stay readable after the handler.
  EXPECT_EQ(host.calls().count(c.op), 1u);
  ASSERT_EQ(host.errors().raised().size(), 1u);
  EXPECT_EQ(host.errors().raised()[0].code(), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    All, HostErrorService,
    ::testing::Values(
        SignalCase{"signalError",
                   [](qdhost::Host& host, QdHandle h) { host.errors().workspaceTable()->signalError(h, "FSRLS02"); },
                   Route::Workspace, SignalKind::Error, "FSRLS02", 0, true},
        SignalCase{"signalNoMemory",
                   [](qdhost::Host& host, QdHandle h) { host.errors().workspaceTable()->signalNoMemory(h, 256); },
                   Route::Workspace, SignalKind::NoMemory, "", 256, true},
        SignalCase{"raiseError",
                   [](qdhost::Host& host, QdHandle) { host.errors().directTable()->raiseError("GlobalFSGET03", 0); },
                   Route::Direct, SignalKind::Error, "GlobalFSGET03", 0, false},
        SignalCase{"raiseNoMemory",
                   [](qdhost::Host& host, QdHandle) { host.errors().directTable()->raiseNoMemory(65536); },
                   Route::Direct, SignalKind::NoMemory, "", 65536, false}),
    [](const auto& info) { return std::string(info.param.op); });

TEST_F(HostWithFakeModule, ASignalLeavesThroughTheModule) {
  start();
  const QdHandle h = host.workspaceHandle(host.createWorkspace());
  // The last argument is the zone. The fake serves only zone 0, so 1 makes it signal FSGET01
  // through the host, and the exception passes through the module's frames back to this caller.
  EXPECT_THROW(host.fs()->FSGET(h, 1, 1, 1), Signal);
  EXPECT_STREQ(host.errors().raised().at(0).what(), "workspace error FSGET01");
}

TEST_F(HostWithFakeModule, ModuleDirectoryNamesKnownModulesAndIsProgrammableForOthers) {
  start();
  const QdModuleDirectory* md = host.directory().table();
  const std::uint32_t sql = host.addModule("Sql Engine");
  char name[32];
  md->moduleName(host.moduleId(), name, sizeof name);
  EXPECT_STREQ(name, fake::kName);  // from the module's version record
  // A size of 4 leaves room for three characters and the terminator.
  md->moduleName(sql, name, 4);
  EXPECT_STREQ(name, "Sql");

  // Fills the whole buffer with a known byte, so that a single changed byte would show. By default
  // an unknown handle such as 77 leaves the buffer untouched.
  std::memset(name, 'k', sizeof name);
  md->moduleName(77, name, sizeof name);
  EXPECT_EQ(std::string(name, sizeof name), std::string(32, 'k'));

  // In this mode an unknown handle gets bytes without a terminator, so the buffer must be searched
  // by its size and not read as a string.
  host.directory().setUnknownHandle(qdhost::ModuleDirectory::UnknownHandle::Garbage);
  md->moduleName(77, name, sizeof name);
  EXPECT_EQ(std::memchr(name, 0, sizeof name), nullptr);
  EXPECT_EQ(static_cast<unsigned char>(name[0]), qdhost::ModuleDirectory::kGarbageByte);
  md->moduleName(sql, name, sizeof name);
  EXPECT_STREQ(name, "Sql Engine");
}

// Stands in for the module's counter callback: the "WorkspaceMemory" is just
// a 64-bit count here.
std::uint32_t countCallback(void* workspaceMemory, std::uint32_t* lowHigh) {
  // memcpy moves the eight bytes without assuming that the memory is aligned for a 64-bit read.
  std::uint64_t count;
  std::memcpy(&count, workspaceMemory, sizeof count);
  lowHigh[0] = static_cast<std::uint32_t>(count);
  // The upper half goes into the second word: 4294967303, which is 2^32 + 7, becomes low 7 and
  // high 1.
  lowHigh[1] = static_cast<std::uint32_t>(count >> 32);
  return 0;
}

TEST(HostPerfData, KeepsRecordsByValueAndSamplesTheCounterCallback) {
  qdhost::Host host;
  const QdPerfDataService* perf = host.perf().table();
  QdPerfResourceRecord resource{};
  resource.id0 = 40100;
  const QdFsgetCountCallback callback = countCallback;
  // The record keeps the callback as raw bytes, so the pointer's own bytes are copied in.
  std::memcpy(resource.counterCallback, &callback, sizeof callback);
  std::uint64_t resourceHandle = 0;
  EXPECT_FALSE(host.perf().sampleCounter(nullptr));
  EXPECT_EQ(perf->registerResource(resource, &resourceHandle), 0u);
  resource.id0 = 1;  // the service kept its own copy
  EXPECT_EQ(host.perf().resourceRecords().at(0).id0, 40100u);

  std::uint64_t fsgetCount = 4294967296ull + 7;
  const auto sample = host.perf().sampleCounter(&fsgetCount);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->result, 0u);
  EXPECT_EQ(sample->low, 7u);
  EXPECT_EQ(sample->high, 1u);

  QdPerfChartRecord chart{};
  std::memcpy(chart.resourceHandle, &resourceHandle, sizeof resourceHandle);
  std::uint64_t chartHandle = 0;
  // Only the first call fails: it answers 1 and leaves the handle 0. The second gets a handle that
  // must differ from the resource's.
  host.perf().chartCue().failOn(1);
  EXPECT_EQ(perf->registerChart(chart, &chartHandle), 1u);
  EXPECT_EQ(chartHandle, 0u);
  EXPECT_EQ(perf->registerChart(chart, &chartHandle), 0u);
  EXPECT_NE(chartHandle, 0u);
  EXPECT_NE(chartHandle, resourceHandle);
  // The records count attempts: one refused and one accepted chart make 2.
  EXPECT_EQ(host.perf().chartRecords().size(), 2u);

  perf->unregisterResource(resourceHandle);
  perf->unregisterChart(chartHandle);
  // The handle is already gone, so this second call is counted as stray.
  perf->unregisterChart(chartHandle);
  EXPECT_TRUE(host.perf().liveResources().empty());
  EXPECT_TRUE(host.perf().liveCharts().empty());
  EXPECT_EQ(host.perf().strayUnregistrations(), 1u);
  EXPECT_FALSE(host.perf().sampleCounter(&fsgetCount));  // no registered resource any more
}

TEST(HostPerfData, AScriptedFailureRegistersNothing) {
  qdhost::Host host;
  host.perf().resourceCue().failAlways();
  QdPerfResourceRecord resource{};
  std::uint64_t handle = 0;
  EXPECT_EQ(host.perf().table()->registerResource(resource, &handle), 1u);
  EXPECT_EQ(handle, 0u);
  EXPECT_TRUE(host.perf().liveResources().empty());
  // The refused record is still listed as an attempt, while the list of live resources stays
  // empty.
  EXPECT_EQ(host.perf().resourceRecords().size(), 1u);
}

TEST(HostStorageClasses, KeepsAcceptedDescriptorsAndCanRefuse) {
  qdhost::Host host;
  const QdStorageClassDescriptor first{}, second{};
  const QdStorageClassRegistry* registry = host.storageClasses().table();
  EXPECT_NE(registry->registerStorageClass(&first), 0u);
  host.storageClasses().registerCue().answerAlways(0);
  EXPECT_EQ(registry->registerStorageClass(&second), 0u);
  ASSERT_EQ(host.storageClasses().descriptors().size(), 1u);
  EXPECT_EQ(host.storageClasses().descriptors()[0], &first);
}

TEST(HostBasicServices, SameInterfaceComparesEveryFieldAndMoveBytesHandlesOverlap) {
  qdhost::Host host;
  const QdInterfaceIdentity* identity = host.basics().identity();
  QdGuid other = QD_GUID_FS_INTERFACE;
  EXPECT_NE(identity->sameInterface(QD_GUID_FS_INTERFACE, other), 0u);
  // Flips one bit in the last byte of the GUID, so a comparison that stops early would still say
  // equal.
  other.data4[7] ^= 1;
  EXPECT_EQ(identity->sameInterface(QD_GUID_FS_INTERFACE, other), 0u);
  // Differ only in data1: the FsInterface and the MemoryUtilities GUIDs.
  EXPECT_EQ(identity->sameInterface(QD_GUID_FS_INTERFACE, QD_GUID_MEMORY_UTILITIES), 0u);

  char text[] = "abcdefgh";
  // Source and destination overlap by three bytes. A plain copy from front to back would read
  // bytes it had already overwritten and give "abababah"; the right result keeps "abcde" whole
  // from offset 2.
  host.basics().memory()->moveBytes(text + 2, text, 5);
  EXPECT_STREQ(text, "ababcdeh");
  host.basics().memory()->moveBytes(text, text + 2, 5);
  EXPECT_STREQ(text, "abcdedeh");
}

}  // namespace
