// Global set-up and tear-down through the loaded module: the performance
// counter's registration and records, the storage-class registration, and
// set-up failing at each step, after which tear-down must give back
// whatever the failed set-up had obtained.
#include <gmock/gmock.h>

#include <cstdio>
#include <optional>

#include "e2e_fixture.h"
#include "pools/chunk_descriptor.h"

namespace qdmm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kResourceRefused = "Performance Data Gathering - Could not register resource 'FSGET Calls'";
constexpr const char* kChartRefused = "Performance Data Gathering - Could not register chart 'FSGETchart'";

// Reads by byte offset rather than by field name, so that the tests pin the record's layout
// itself.
template <class Record>
uint32_t u32At(const Record& r, size_t offset) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(&r) + offset, sizeof v);
  return v;
}
// Copied with memcpy because an offset need not suit the type's alignment: 3092 is 386 * 8 + 4,
// where a direct eight-byte read could be misaligned.
template <class Record>
uint64_t u64At(const Record& r, size_t offset) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(&r) + offset, sizeof v);
  return v;
}
template <class Record>
unsigned byteAt(const Record& r, size_t offset) {
  return reinterpret_cast<const unsigned char*>(&r)[offset];
}

// Index of the first call of op in the call log, or -1.
long firstCall(const std::vector<qdhost::Call>& calls, const std::string& op) {
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].op == op) return static_cast<long>(i);
  return -1;
}

// Each test starts the host itself, so that refusals and failing keys can be armed before set-up
// runs.
class SetupTest : public E2eTest {};

// --- the performance counter ------------------------------------------------------

TEST_F(SetupTest, RecordsReachThePerfServiceWithTheirBytesAtTheirOffsets) {
  start();
  const auto resources = host().perf().resourceRecords();
  const auto charts = host().perf().chartRecords();
  ASSERT_EQ(resources.size(), 1u);
  ASSERT_EQ(charts.size(), 1u);
  const auto liveResources = host().perf().liveResources();
  ASSERT_EQ(liveResources.size(), 1u);
  const uint64_t resourceHandle = *liveResources.begin();

  const QdPerfResourceRecord& r = resources[0];
  EXPECT_EQ(u32At(r, 0), 40100u);
  EXPECT_EQ(u32At(r, 4), 40102u);
  EXPECT_EQ(u32At(r, 8), 40103u);
  // The texts start 1025 bytes apart (12, 1037, 2062), and the byte at 3087 follows the last one.
  // A zero first byte means the text is empty.
  for (size_t text : {12, 1037, 2062}) EXPECT_EQ(byteAt(r, text), 0u) << text;
  EXPECT_EQ(byteAt(r, 3087), 0u);
  EXPECT_EQ(byteAt(r, 3088), 4u);
  EXPECT_NE(u64At(r, 3092), 0u);  // the counter callback; called below
  EXPECT_EQ(u32At(r, 3128), host().moduleId());

  const QdPerfChartRecord& c = charts[0];
  EXPECT_EQ(u32At(c, 0), 40100u);
  EXPECT_EQ(u32At(c, 4), 40106u);
  EXPECT_EQ(u32At(c, 8), 40107u);
  for (size_t text : {12, 1037, 2062}) EXPECT_EQ(byteAt(c, text), 0u) << text;
  EXPECT_EQ(byteAt(c, 3087), 0u);
  EXPECT_EQ(byteAt(c, 3088), 4u);
  EXPECT_EQ(u32At(c, 3092), 1u);
  // The chart record carries the handle that the resource's registration gave out, so the resource
  // has to be registered before the chart.
  EXPECT_EQ(u64At(c, 3108), resourceHandle);

  const auto liveCharts = host().perf().liveCharts();
  ASSERT_EQ(liveCharts.size(), 1u);
  const uint64_t chartHandle = *liveCharts.begin();
  EXPECT_TRUE(host().events().empty());

  // Stopped here rather than at tear-down, so that the test can still read the unregister calls
  // from the log.
  ASSERT_TRUE(host().stop(0));
  markStopped();
  const auto unregR = host().calls().of("unregisterResource");
  const auto unregC = host().calls().of("unregisterChart");
  ASSERT_EQ(unregR.size(), 1u);
  ASSERT_EQ(unregC.size(), 1u);
  EXPECT_EQ(unregR[0].args.at(0), resourceHandle);
  EXPECT_EQ(unregC[0].args.at(0), chartHandle);
  EXPECT_TRUE(host().perf().liveResources().empty());
  EXPECT_TRUE(host().perf().liveCharts().empty());
  EXPECT_EQ(host().perf().strayUnregistrations(), 0u);
}

TEST_F(SetupTest, CounterCallbackSplitsTheFsgetCountIntoTwoWords) {
  start();
  const uint32_t id = newWorkspaceId();
  QdHandle h = host().workspaceHandle(id);
  WorkspaceMemory* ws = record(id);

  for (int i = 0; i < 3; ++i) ASSERT_NE(fs()->FSGET(h, 40, 7, 3), nullptr);
  std::optional<qdhost::CounterSample> s = host().perf().sampleCounter(ws);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->result, 0u);
  EXPECT_EQ(s->low, 3u);
  EXPECT_EQ(s->high, 0u);

  // 2^32 is the smallest count that needs the high word: low 0, high 1. It is written straight
  // into the record the callback reads, which spares four billion calls.
  ws->fsgetCount = 4294967296ull;
  s = host().perf().sampleCounter(ws);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->result, 0u);
  EXPECT_EQ(s->low, 0u);
  EXPECT_EQ(s->high, 1u);

  // A signalled FSGET is not counted; the next successful one is.
  signalOf([&] { fs()->FSGET(h, 40, 7, 1); });
  ASSERT_NE(fs()->FSGET(h, 40, 7, 4), nullptr);
  s = host().perf().sampleCounter(ws);
  // The count is now 2^32 + 1. Had the signalled call been counted too, the low word would be 2.
  EXPECT_EQ(s->low, 1u);
  EXPECT_EQ(s->high, 1u);
}

TEST_F(SetupTest, RefusedResourceIsLoggedOnceAndNothingIsCountedOrUnregistered) {
  host().perf().resourceCue().failOn(1);
  start();
  EXPECT_THAT(host().events(), ElementsAre(kResourceRefused));
  // The chart needs the resource's handle, so after a refused resource it is not even tried.
  EXPECT_EQ(host().calls().count("registerChart"), 0u);
  const uint32_t id = newWorkspaceId();
  ASSERT_NE(fs()->FSGET(host().workspaceHandle(id), 40, 7, 3), nullptr);
  // The FSGET succeeded, yet the count stays 0: counting is on only when the resource was
  // registered.
  EXPECT_EQ(record(id)->fsgetCount, 0u);
  ASSERT_TRUE(host().stop(0));
  markStopped();
  EXPECT_EQ(host().calls().count("unregisterResource"), 0u);
  EXPECT_EQ(host().calls().count("unregisterChart"), 0u);
}

TEST_F(SetupTest, RefusedChartIsLoggedCountingStaysOnAndBothAreUnregistered) {
  host().perf().chartCue().failOn(1);
  start();
  EXPECT_THAT(host().events(), ElementsAre(kChartRefused));
  const uint32_t id = newWorkspaceId();
  for (int i = 0; i < 2; ++i) ASSERT_NE(fs()->FSGET(host().workspaceHandle(id), 40, 7, 3), nullptr);
  EXPECT_EQ(record(id)->fsgetCount, 2u);
  // Fetched before the stop, because unregistering takes the handle out of the live set.
  const uint64_t resourceHandle = *host().perf().liveResources().begin();

  ASSERT_TRUE(host().stop(0));
  markStopped();
  const auto calls = host().calls().all();
  const long r = firstCall(calls, "unregisterResource");
  const long c = firstCall(calls, "unregisterChart");
  // Both indexes must be checked before they are used below: firstCall answers -1 for a missing
  // call.
  ASSERT_GE(r, 0);
  ASSERT_GE(c, 0);
  EXPECT_LT(r, c);
  EXPECT_EQ(calls[r].args.at(0), resourceHandle);
  // The chart handle as the refused registration left it.
  EXPECT_EQ(calls[c].args.at(0), 0u);
  EXPECT_TRUE(host().perf().liveResources().empty());
}

TEST_F(SetupTest, RegistrationAnswersOtherThanOneAreSuccess) {
  // Only the answer 1 counts as a refusal here. With 2 and 5 nothing is logged, FSGET calls are
  // counted, and both registrations are undone at the stop.
  host().perf().resourceCue().answerOn(1, 2);
  host().perf().chartCue().answerOn(1, 5);
  start();
  EXPECT_TRUE(host().events().empty());
  const uint32_t id = newWorkspaceId();
  ASSERT_NE(fs()->FSGET(host().workspaceHandle(id), 40, 7, 3), nullptr);
  EXPECT_EQ(record(id)->fsgetCount, 1u);
  ASSERT_TRUE(host().stop(0));
  markStopped();
  EXPECT_EQ(host().calls().count("unregisterResource"), 1u);
  EXPECT_EQ(host().calls().count("unregisterChart"), 1u);
  EXPECT_EQ(host().perf().strayUnregistrations(), 0u);
}

// --- the storage class ---------------------------------------------------------------

TEST_F(SetupTest, RefusedStorageClassFailsSetUpBeforeAnythingElse) {
  // For this registration 0 is the refusing answer. It comes before the configuration is read and
  // before any chunk is asked for, so the checks below expect no trace of either.
  host().storageClasses().registerCue().answerOn(1, 0);
  const uint64_t attempts = qdosChunkAllocAttempts();
  qdhost::StepResult r = host().start();
  EXPECT_EQ(r.step, qdhost::Step::ModConstruct);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(host().events(), ElementsAre("GlobalConstructor() failed"));
  EXPECT_EQ(host().calls().count("readValue"), 0u);
  EXPECT_EQ(host().calls().count("wmAddMod"), 0u);
  EXPECT_EQ(host().calls().count("registerResource"), 0u);
  EXPECT_EQ(qdosChunkAllocAttempts(), attempts);

  EXPECT_EQ(host().runModDestruct(6).status, 1);  // never registered with the manager
  EXPECT_EQ(qdosLiveChunks(), 0u);
}

TEST_F(SetupTest, StorageClassIsRegisteredFirst) {
  start();
  const auto calls = host().calls().all();
  const long reg = firstCall(calls, "registerStorageClass");
  ASSERT_GE(reg, 0);
  // This also fails when no key was read at all, since firstCall then answers -1, which is below
  // reg.
  EXPECT_LT(reg, firstCall(calls, "readValue"));
  EXPECT_EQ(host().calls().count("registerStorageClass"), 1u);
}

// --- set-up failing at each step ---------------------------------------------------------

struct SetupFailure {
  const char* name;
  std::vector<std::pair<std::string, std::string>> config;  // MemoryManagement keys
  // The number of chunks granted before the refusals begin. With 2, the third attempt is refused,
  // which gives chunksLeft 2 and attempts 3.
  int64_t chunkBudget;   // -1 unlimited
  int64_t heapBudget;    // -1 unlimited
  const char* failKey;   // readValue answers 2 for it; null: none
  // A failed set-up keeps the chunks it already has; giving them back is left to the tear-down.
  uint64_t chunksLeft;   // chunks held after the failed set-up
  int64_t attempts;      // chunk allocations tried by the set-up; -1: not checked
  std::vector<std::string> events;
};

const std::string kChunkRefused = "OS memory allocation of 262160 bytes failed in OSAlloc()";

// Built from sizeof, so that the expected text follows the descriptor when its fields change.
std::string descriptorRefused() {
  char text[80];
  std::snprintf(text, sizeof text, "OS memory allocation of %d bytes failed in OSAlloc()",
                static_cast<int>(sizeof(ChunkDescriptor)));
  return text;
}

class SetupFailureTest : public E2eTest, public ::testing::WithParamInterface<SetupFailure> {
 protected:
  // These settings must be in place before the test body calls start(), because set-up reads the
  // keys only then.
  void configure(qdhost::Host& h) override {
    for (const auto& [key, value] : GetParam().config) h.config().set("MemoryManagement", key, value);
    if (GetParam().failKey != nullptr) h.config().failKey("MemoryManagement", GetParam().failKey, 2);
  }
};

TEST_P(SetupFailureTest, IsReportedAndTearDownGivesEverythingBack) {
  const SetupFailure& c = GetParam();
  const uint64_t attempts = qdosChunkAllocAttempts();
  qdosSetChunkBudget(c.chunkBudget);
  qdosSetHeapBudget(c.heapBudget);
  qdhost::StepResult r = host().start();
  // The budgets cover the set-up alone. They are lifted before the checks and the tear-down, so
  // that what follows runs without forced refusals.
  qdosSetChunkBudget(-1);
  qdosSetHeapBudget(-1);
  EXPECT_EQ(r.step, qdhost::Step::ModConstruct);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(host().events(), ElementsAreArray(c.events));
  EXPECT_EQ(qdosLiveChunks(), c.chunksLeft);
  if (c.attempts >= 0) {
    EXPECT_EQ(static_cast<int64_t>(qdosChunkAllocAttempts() - attempts), c.attempts);
  }
  EXPECT_EQ(host().calls().count("wmAddMod"), 0u);
  EXPECT_EQ(host().calls().count("registerResource"), 0u);

  EXPECT_EQ(host().runModDestruct(6).status, 1);  // never registered with the manager
  // The status 1 above only says that the manager does not know the module. This check rules out
  // that the module's own tear-down failed as well.
  EXPECT_FALSE(hasEvent("GlobalDestructor() failed"));
  EXPECT_EQ(qdosLiveChunks(), 0u);
  EXPECT_EQ(qdosLiveHeapBlocks(), 0u);
}

const std::string kFailed = "GlobalConstructor() failed";

// With no pool keys set, the first four chunks are Perm chunks, so a budget of 4 grants them and
// attempt 5, the first Temp chunk, is refused. FirstDescriptor has chunks without limit but no
// heap: its one chunk is obtained and given back at once, hence 0 left after 1 attempt. In
// GlobalZone3 the two common pools take 8 + 4 = 12 chunks, the whole budget, and attempts 13 and
// 14 are refused. ReaderError makes no attempt, because the keys are read before any chunk is
// requested.
INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFailureTest,
    ::testing::Values(
        // No Temp chunk is asked for once the first Perm chunk is refused.
        SetupFailure{"FirstPermChunk", {}, 0, -1, nullptr, 0, 1, {kChunkRefused, kFailed}},
        SetupFailure{"ThirdPermChunk", {}, 2, -1, nullptr, 2, 3, {kChunkRefused, kFailed}},
        SetupFailure{"FirstTempChunk", {}, 4, -1, nullptr, 4, 5, {kChunkRefused, kFailed}},
        SetupFailure{"FirstDescriptor", {}, -1, 0, nullptr, 0, 1, {descriptorRefused(), kFailed}},
        // The global pool gets its 4 Perm chunks; zone 3 then needs a refill
        // of the Temp pool that the OS refuses (twice: the refill and the
        // single chunk after the notice).
        SetupFailure{"GlobalZone3",
                     {{"InitialSessionPoolSize", "4"}, {"InitialPermCommonPoolSize", "8"},
                      {"InitialTempCommonPoolSize", "4"}},
                     12,
                     -1,
                     nullptr,
                     12,
                     14,
                     {kChunkRefused, "Temporary memory is low", kChunkRefused, kFailed}},
        SetupFailure{"ReaderError", {}, -1, -1, "InitialSessionPoolSize", 0, 0, {kFailed}}),
    [](const ::testing::TestParamInfo<SetupFailure>& info) { return std::string(info.param.name); });

TEST_F(SetupTest, ReaderErrorLeavesTheLaterKeysUnread) {
  host().config().failKey("MemoryManagement", "InitialSessionPoolSize", 7);
  EXPECT_EQ(host().start().status, 1);
  const auto reads = host().calls().of("readValue");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().texts.at(1), "InitialSessionPoolSize");
  // The failing read is logged too and is the twelfth. Reading another key ahead of it, or
  // dropping one, changes this number.
  EXPECT_EQ(reads.size(), 12u);
  EXPECT_EQ(host().runModDestruct(6).status, 1);
}

}  // namespace
}  // namespace qdmm::e2e
