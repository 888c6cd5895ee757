// readSettings() against a scripted configuration reader: which keys are
// read, in which order and how, what each stores, and what is logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "services/imports.h"

namespace {

using qdmm::g_settings;
using qdmm::kLargeBtree;
using qdmm::kPerm;
using qdmm::kReportPathSize;
using qdmm::kSmallBtree;
using qdmm::kTemp;
using qdmm::Settings;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One key's answer. Keys the configuration does not list are absent (4).
struct Reply {
  // Defaults to found, so found() and foundText() only have to fill in the payload, while
  // answering() replaces the code and leaves the payload at its defaults.
  uint32_t answer = QD_CONFIG_FOUND;
  uint32_t value = 0;                 // integer keys
  std::string text = {};              // path keys
  // When empty, the fake picks the size itself: 0 after an integer read, unchanged after a text
  // read.
  std::optional<uint32_t> sizeAfter = {};  // what the reader leaves in *size
};
using Configuration = std::map<std::string, Reply>;

Reply found(uint32_t value) { return Reply{.value = value}; }
Reply foundText(std::string text) { return Reply{.text = std::move(text)}; }
// Any code other than QD_CONFIG_FOUND makes fakeReadValue leave the buffer alone, so what the
// caller stored beforehand stays visible.
Reply answering(uint32_t code) { return Reply{.answer = code}; }

// One recorded call of the reader. sizeIn is the size as the caller passed it, taken before the
// fake changes it, so a size that was not reset between two reads shows up here.
struct Call {
  std::string section;
  std::string key;
  uint32_t sizeIn;
  uint32_t type;
  bool operator==(const Call&) const = default;
};

// gtest uses this to print a call when a comparison of recorded calls fails; without it the
// message would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "{" << c.section << ", " << c.key << ", size " << c.sizeIn << ", type " << c.type
            << "}";
}

// Borrowed, not owned: read() points it at its argument, which is often a temporary that dies with
// the statement. The fake reader may therefore run only while read() is running.
const Configuration* g_configuration = nullptr;
std::vector<Call> g_calls;
std::vector<std::string> g_log;

// Stands in for the configuration service: it records the call, looks the key up in the scripted
// configuration, fills the buffer only for a found key, then adjusts the size and returns the
// scripted answer. The section is recorded but plays no part in the lookup.
uint32_t fakeReadValue(const char* section, const char* key, void* buffer, uint32_t* size,
                       uint32_t type) {
  // Recorded first, because the lines below overwrite *size.
  g_calls.push_back({section, key, *size, type});
  auto it = g_configuration->find(key);
  const Reply reply = it == g_configuration->end() ? answering(QD_CONFIG_ABSENT) : it->second;
  if (reply.answer == QD_CONFIG_FOUND) {
    if (type == QD_CONFIG_TYPE_INT32) {
      std::memcpy(buffer, &reply.value, sizeof reply.value);
    } else {
      // Writes as much as the size allows, without a terminator when the
      // text does not fit; never more than the real buffer, so that a wrong
      // size shows in the recorded call rather than as memory damage.
      size_t n = std::min<size_t>({reply.text.size() + 1, *size, kReportPathSize});
      // With a size of 10, "/var/event/log/" is written as the ten characters "/var/event" and no
      // zero byte. Terminating the text is thus left to the code under test.
      std::memcpy(buffer, reply.text.c_str(), n);
    }
  }
  // A scripted size is applied whatever the answer is, so even an absent key can change it. The 0
  // left after the other integer reads forces the caller to set the size to 4 again before each
  // read; a caller that did not would pass 0 and fail the comparison of recorded calls.
  if (reply.sizeAfter) *size = *reply.sizeAfter;
  // A reader may report a byte count back in the size of an integer read.
  else if (type == QD_CONFIG_TYPE_INT32) *size = 0;
  return reply.answer;
}

// Keeps the text alone, in order of arrival; the tests compare whole lines and ignore the other
// arguments of the event.
void fakeLogEvent(uint32_t, const char* text, uint32_t, const char*) { g_log.emplace_back(text); }

// Only the reading entry is filled in, so readSettings() can be tested here only as long as it
// uses no other entry of the service. The same holds for the host below and its logging entry.
const QdConfigService kFakeConfigService = {nullptr, nullptr, nullptr, fakeReadValue};
const QdHostServices kFakeHost = {nullptr, nullptr, fakeLogEvent};

// The nineteen integer keys in their reading order, each with the settings
// it must set.
struct KeyFields {
  const char* key;
  // Returns a list because one key may feed several settings: "IncrementSizeForCommonPool" sets
  // both the Perm and the Temp count. A plain function pointer is enough since the lambdas capture
  // nothing.
  std::vector<uint32_t> (*fields)(const Settings&);
};
// The order of the rows is part of the expectation: the tests compare it with the recorded calls
// and use a row's index as the key's place in the reading order. A new integer key has to be
// inserted where readSettings() reads it, and failingIndex values after it move up.
const KeyFields kKeyFields[] = {
    {"DecrementThresholdForCommonPool", [](const Settings& s) -> std::vector<uint32_t> { return {s.releaseCount[kPerm], s.releaseCount[kTemp]}; }},
    {"DecrementThresholdForLargeBtreeCommonPool", [](const Settings& s) -> std::vector<uint32_t> { return {s.releaseCount[kLargeBtree]}; }},
    {"DecrementThresholdForSmallBtreeCommonPool", [](const Settings& s) -> std::vector<uint32_t> { return {s.releaseCount[kSmallBtree]}; }},
    {"DecrementThresholdForSessionPool", [](const Settings& s) -> std::vector<uint32_t> { return {s.sessionReleaseCount}; }},
    {"IncrementSizeForCommonPool", [](const Settings& s) -> std::vector<uint32_t> { return {s.growCount[kPerm], s.growCount[kTemp]}; }},
    {"IncrementSizeForLargeBtreeCommonPool", [](const Settings& s) -> std::vector<uint32_t> { return {s.growCount[kLargeBtree]}; }},
    {"IncrementSizeForSmallBtreeCommonPool", [](const Settings& s) -> std::vector<uint32_t> { return {s.growCount[kSmallBtree]}; }},
    {"IncrementSizeForSessionPool", [](const Settings& s) -> std::vector<uint32_t> { return {s.sessionGrowCount}; }},
    {"InitialLargeBtreeCommonPoolSize", [](const Settings& s) -> std::vector<uint32_t> { return {s.initialCommonPool[kLargeBtree]}; }},
    {"InitialSmallBtreeCommonPoolSize", [](const Settings& s) -> std::vector<uint32_t> { return {s.initialCommonPool[kSmallBtree]}; }},
    {"InitialPermCommonPoolSize", [](const Settings& s) -> std::vector<uint32_t> { return {s.initialCommonPool[kPerm]}; }},
    {"InitialSessionPoolSize", [](const Settings& s) -> std::vector<uint32_t> { return {s.initialSessionPool}; }},
    {"InitialTempCommonPoolSize", [](const Settings& s) -> std::vector<uint32_t> { return {s.initialCommonPool[kTemp]}; }},
    {"PermanentMemoryChunkSize", [](const Settings& s) -> std::vector<uint32_t> { return {s.chunkSize[kPerm]}; }},
    {"TemporaryMemoryChunkSize", [](const Settings& s) -> std::vector<uint32_t> { return {s.chunkSize[kTemp]}; }},
    {"LargeBtreeMemoryChunkSize", [](const Settings& s) -> std::vector<uint32_t> { return {s.chunkSize[kLargeBtree], s.largeBtreeNodes}; }},
    {"SmallBtreeMemoryChunkSize", [](const Settings& s) -> std::vector<uint32_t> { return {s.chunkSize[kSmallBtree], s.smallBtreeNodes}; }},
    {"LargeBtreeMaxCommonPool", [](const Settings& s) -> std::vector<uint32_t> { return {s.maxCommonPool[kLargeBtree]}; }},
    {"SmallBtreeMaxCommonPool", [](const Settings& s) -> std::vector<uint32_t> { return {s.maxCommonPool[kSmallBtree]}; }},
};
// Also the index in g_calls of the first path read, because a set-up that gets through reads all
// integer keys before the paths.
constexpr size_t kIntegerKeyCount = std::size(kKeyFields);

// A value that every follow-up step leaves as it is: 16 above a multiple of
// 32, above every default sum of release and initial counts, and below
// every ceiling of a count.
constexpr uint32_t kNeutralValue = 240;

// Installs the fake reader and the fake host in the module's globals and gives each case fresh
// settings. Tests with a table call SetUp() again for every row, so it must be able to run
// repeatedly without TearDown() in between.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qdmm::g_importSlots[QD_IMPORT_CONFIG_SERVICE] = &kFakeConfigService;
    qdmm::g_host = &kFakeHost;
    // The records are cleared with every SetUp(), since the cases compare the complete list of
    // calls or log lines and would otherwise see those of the row before.
    g_calls.clear();
    g_log.clear();
    g_settings = Settings{};
    g_settings.reportPathSize = kReportPathSize;  // as the module is loaded
  }
  // The slots and pointers are globals that outlive the fixture. Resetting them keeps a later test
  // in the same program from reaching the fakes, and drops a configuration pointer that by now
  // dangles.
  void TearDown() override {
    qdmm::g_importSlots[QD_IMPORT_CONFIG_SERVICE] = nullptr;
    qdmm::g_host = nullptr;
    g_configuration = nullptr;
  }

  // Keeps only the address of the configuration. A braced argument lives until the end of the
  // calling statement, which covers the whole of readSettings().
  bool read(const Configuration& configuration) {
    g_configuration = &configuration;
    return qdmm::readSettings();
  }

  static std::vector<std::string> keysRead() {
    std::vector<std::string> keys;
    for (const Call& c : g_calls) keys.push_back(c.key);
    return keys;
  }
};

// Puts the values in the fixed order Perm, Temp, large B-tree, small B-tree, whatever the
// numbering of the classes. Taking the array by reference makes the compiler reject one of another
// length.
std::vector<uint32_t> perClass(const uint32_t (&v)[qdmm::kClassCount]) {
  return {v[kPerm], v[kTemp], v[kLargeBtree], v[kSmallBtree]};
}

TEST_F(SettingsTest, EmptyConfigurationYieldsTheDefaultsWithoutALogLine) {
  // With no path key found, the old text must be cleared rather than survive from an earlier
  // set-up.
  std::strcpy(g_settings.reportPath, "stale");
  ASSERT_TRUE(read({}));

  // 262160 is 8192 * 32 + 16, already in the rounded form. The two B-tree entries count nodes, not
  // bytes, and match largeBtreeNodes and smallBtreeNodes below.
  EXPECT_THAT(perClass(g_settings.chunkSize), ElementsAre(262160, 262160, 1000, 100));
  EXPECT_THAT(perClass(g_settings.growCount), ElementsAre(5, 5, 20, 10));
  EXPECT_THAT(perClass(g_settings.releaseCount), ElementsAre(5, 5, 10, 5));
  EXPECT_THAT(perClass(g_settings.initialCommonPool), ElementsAre(4, 6, 20, 10));
  // The Perm and Temp maxima have no key of their own and are release plus initial count: 5 + 4 =
  // 9 and 5 + 6 = 11. The B-tree maxima stay at their default of 100, which lies above 10 + 20 and
  // 5 + 10.
  EXPECT_THAT(perClass(g_settings.maxCommonPool), ElementsAre(9, 11, 100, 100));
  EXPECT_EQ(g_settings.initialSessionPool, 1u);
  EXPECT_EQ(g_settings.sessionGrowCount, 1u);
  EXPECT_EQ(g_settings.sessionReleaseCount, 1u);
  EXPECT_EQ(g_settings.largeBtreeNodes, 1000u);
  EXPECT_EQ(g_settings.smallBtreeNodes, 100u);
  // Reading the settings does not size the B-tree classes; at this point their chunk sizes are
  // still numbers of nodes.
  EXPECT_EQ(qdmm::g_btreeSizing.phase.load(), qdmm::BtreePhase::kUnsized);
  EXPECT_STREQ(g_settings.reportPath, "");
  EXPECT_THAT(g_log, IsEmpty());
}

TEST_F(SettingsTest, DefaultSettingsAreTheEmptyConfigurationBeforeThePermAndTempMaxima) {
  ASSERT_TRUE(read({}));
  const Settings d = qdmm::defaultSettings();
  EXPECT_THAT(perClass(d.chunkSize), ElementsAreArray(perClass(g_settings.chunkSize)));
  EXPECT_THAT(perClass(d.growCount), ElementsAreArray(perClass(g_settings.growCount)));
  EXPECT_THAT(perClass(d.releaseCount), ElementsAreArray(perClass(g_settings.releaseCount)));
  EXPECT_THAT(perClass(d.initialCommonPool), ElementsAreArray(perClass(g_settings.initialCommonPool)));
  // Perm and Temp are 0 here because their maxima are sums that readSettings() works out only
  // after the counts have been read. A caller that takes defaultSettings() alone does not get
  // usable values for these two.
  EXPECT_THAT(perClass(d.maxCommonPool), ElementsAre(0, 0, 100, 100));
  EXPECT_EQ(d.initialSessionPool, g_settings.initialSessionPool);
  EXPECT_EQ(d.sessionGrowCount, g_settings.sessionGrowCount);
  EXPECT_EQ(d.sessionReleaseCount, g_settings.sessionReleaseCount);
  EXPECT_EQ(d.largeBtreeNodes, 1000u);
  EXPECT_EQ(d.smallBtreeNodes, 100u);
  EXPECT_STREQ(d.reportPath, "");
  EXPECT_EQ(d.reportPathSize, kReportPathSize);
  EXPECT_THAT(g_log, IsEmpty());
}

TEST_F(SettingsTest, ReadsEveryKeyOnceInOrderWithItsSectionSizeAndType) {
  ASSERT_TRUE(read({}));
  std::vector<Call> expected;
  // The size 4 in every row is a check in itself: the fake leaves 0 behind after each integer
  // read, so it must be set anew each time.
  for (const KeyFields& k : kKeyFields)
    expected.push_back({"MemoryManagement", k.key, 4, QD_CONFIG_TYPE_INT32});
  expected.push_back({"I/O Management", "FSReportPath", kReportPathSize, QD_CONFIG_TYPE_TEXT});
  // The second path read gets the full size too, since the fake leaves the size of an absent text
  // key unchanged.
  expected.push_back({"I/O Management", "EventLogPath", kReportPathSize, QD_CONFIG_TYPE_TEXT});
  expected.push_back({"MemoryManagement", "LeakReport", 4, QD_CONFIG_TYPE_INT32});
  expected.push_back({"MemoryManagement", "GlobalSubPools", 4, QD_CONFIG_TYPE_INT32});
  EXPECT_THAT(g_calls, ElementsAreArray(expected));
}

TEST_F(SettingsTest, EachKeyStoresIntoItsOwnSettings) {
  for (const KeyFields& k : kKeyFields) {
    SCOPED_TRACE(k.key);
    // Starts from fresh settings, so a value found for an earlier key cannot make this one pass.
    SetUp();
    ASSERT_TRUE(read({{k.key, found(kNeutralValue)}}));
    // 240 comes through untouched everywhere: as a chunk size it is 7 * 32 + 16, as a zone's count
    // it is below 256, and as a B-tree maximum it is above 30 and 15.
    for (uint32_t field : k.fields(g_settings)) EXPECT_EQ(field, kNeutralValue);
  }
}

TEST_F(SettingsTest, ChunkSizesAreRoundedToSixteenAboveAMultipleOf32) {
  struct Case {
    const char* key;
    qdmm::ChunkClass cls;
    uint32_t value;
    uint32_t expected;
  };
  // The result is the next value of the form 32 * n + 16. For 100000, the 99984 bytes beyond 16
  // round up to 100000, giving 100016; for 49, the 33 bytes beyond 16 round up to 64, giving 80.
  const Case cases[] = {
      {"PermanentMemoryChunkSize", kPerm, 100000, 100016},
      {"PermanentMemoryChunkSize", kPerm, 262160, 262160},
      {"PermanentMemoryChunkSize", kPerm, 262161, 262192},
      {"PermanentMemoryChunkSize", kPerm, 48, 48},
      {"PermanentMemoryChunkSize", kPerm, 49, 80},
      {"TemporaryMemoryChunkSize", kTemp, 100000, 100016},
      {"TemporaryMemoryChunkSize", kTemp, 262161, 262192},
      {"TemporaryMemoryChunkSize", kTemp, 17, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + std::to_string(c.value));
    SetUp();
    ASSERT_TRUE(read({{c.key, found(c.value)}}));
    EXPECT_EQ(g_settings.chunkSize[c.cls], c.expected);
    // The other class must keep its default, which would expose a key stored under the wrong
    // class.
    EXPECT_EQ(g_settings.chunkSize[c.cls == kPerm ? kTemp : kPerm], 262160u);
    // Rounding up is silent. Even 17 becoming 48 logs nothing, because rounding alone gets it
    // there and the minimum does not have to step in.
    EXPECT_THAT(g_log, IsEmpty());
  }
}

// A chunk must hold one block: 32 bytes between its two 8-byte sentinels;
// a B-tree chunk must hold one node.
TEST_F(SettingsTest, ChunksTooSmallForOneBlockAreRaisedAndLogged) {
  struct Case {
    const char* key;
    uint32_t value;
    uint32_t (*setting)(const Settings&);
    uint32_t expected;
    std::vector<std::string> log;
  };
  const auto perm = [](const Settings& s) { return s.chunkSize[kPerm]; };
  const auto temp = [](const Settings& s) { return s.chunkSize[kTemp]; };
  // The large B-tree rows look at the node count and the small ones at the chunk size; both
  // settings of a key hold the same number at this stage.
  const auto large = [](const Settings& s) { return s.largeBtreeNodes; };
  const auto small = [](const Settings& s) { return s.chunkSize[kSmallBtree]; };
  // 0, 1 and 16 all round to 16, which has room for the two sentinels and nothing else, so the
  // size is raised to 16 + 32 = 48. The B-tree keys first log the value as read, then the raise; a
  // value of 1 needs no raise and gets only the first line.
  const Case cases[] = {
      {"PermanentMemoryChunkSize", 16, perm, 48, {"PermanentMemoryChunkSize raised to 48"}},
      {"PermanentMemoryChunkSize", 0, perm, 48, {"PermanentMemoryChunkSize raised to 48"}},
      {"TemporaryMemoryChunkSize", 1, temp, 48, {"TemporaryMemoryChunkSize raised to 48"}},
      {"LargeBtreeMemoryChunkSize", 0, large, 1,
       {"LargeBtreeMemoryChunkSize set to 0 nodes", "LargeBtreeMemoryChunkSize raised to 1 nodes"}},
      {"SmallBtreeMemoryChunkSize", 0, small, 1,
       {"SmallBtreeMemoryChunkSize set to 0 nodes", "SmallBtreeMemoryChunkSize raised to 1 nodes"}},
      {"SmallBtreeMemoryChunkSize", 1, small, 1, {"SmallBtreeMemoryChunkSize set to 1 nodes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + std::to_string(c.value));
    SetUp();
    ASSERT_TRUE(read({{c.key, found(c.value)}}));
    EXPECT_EQ(c.setting(g_settings), c.expected);
    EXPECT_THAT(g_log, ElementsAreArray(c.log));
  }
}

// A block's size word holds 31 bits: every chunk size above 2147483632 (the
// largest that is 16 over a multiple of 32 below 2^31) is lowered to it, up
// to 2^32 - 1, which is what -1 becomes, and the 15 values below it, whose
// 32-bit rounding would wrap to 16.
TEST_F(SettingsTest, ChunkSizesAboveTheLargestAreLoweredAndLogged) {
  struct Case {
    uint32_t value;
    uint32_t expected;
    bool lowered;
  };
  // Rounding adds 15 before it cuts to a multiple of 32. 4294967280 + 15 still fits in 32 bits,
  // while 4294967281 + 15 wraps to 0 and would come out as 16. A huge size would then end up as
  // the 48-byte minimum instead of the largest size, so the limit must hold for values that wrap
  // as well.
  const Case cases[] = {
      {2147483600u, 2147483600u, false},  // 16 over a multiple of 32: stays
      {2147483601u, 2147483632u, false},  // rounded up to the largest
      {2147483632u, 2147483632u, false},  // the largest itself
      {2147483633u, 2147483632u, true},
      {2147483647u, 2147483632u, true},
      {2147483648u, 2147483632u, true},
      {4294967279u, 2147483632u, true},
      {4294967280u, 2147483632u, true},   // the last value whose rounding does not wrap
      {4294967281u, 2147483632u, true},   // the first that wraps
      {4294967288u, 2147483632u, true},
      {4294967294u, 2147483632u, true},
      {4294967295u, 2147483632u, true},   // -1
  };
  for (const auto& [key, cls] : {std::pair<const char*, qdmm::ChunkClass>{"PermanentMemoryChunkSize", kPerm},
                                 {"TemporaryMemoryChunkSize", kTemp}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(key) + " = " + std::to_string(c.value));
      SetUp();
      ASSERT_TRUE(read({{key, found(c.value)}}));
      EXPECT_EQ(g_settings.chunkSize[cls], c.expected);
      // The block limit is the chunk size less its two 8-byte sentinels, here at most 2147483616,
      // and it must follow the size after lowering, not the one read.
      EXPECT_EQ(g_settings.blockLimit[cls], c.expected - 16);
      if (c.lowered) {
        EXPECT_THAT(g_log, ElementsAre(std::string(key) + " lowered to 2147483632"));
      } else {
        EXPECT_THAT(g_log, IsEmpty());
      }
      // What a tool that checks a configuration is told is the same.
      std::optional<uint32_t> values[qdmm::kIntegerKeyCount] = {};
      // The positions of the two chunk size keys in the module's own key table. The name check
      // below stops the test if the table is ever reordered, before a value is filed under another
      // key.
      const size_t index = cls == kPerm ? 13 : 14;
      ASSERT_STREQ(qdmm::integerKey(index).name, key);
      values[index] = c.value;
      std::vector<std::string> lines;
      // Entries left empty count as keys not found. The lambda captures nothing and gets the
      // vector through the context pointer.
      const Settings checked = qdmm::settingsFrom(
          values, [](void* context, size_t, const char* line) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
          &lines);
      EXPECT_EQ(checked.chunkSize[cls], c.expected);
      EXPECT_EQ(lines, c.lowered ? std::vector<std::string>{std::string(key) + " lowered to 2147483632"}
                                 : std::vector<std::string>{});
    }
  }
}

// A count is a number of chunks asked of the OS or handed to a zone at once:
// -1 read as 4294967295 would have a pool or a refill ask until the OS
// refuses. Common-pool counts stop at 16384 chunks, a zone's at 256; the
// value as read is still announced first for the B-tree keys.
TEST_F(SettingsTest, CountsAboveTheirCeilingAreLoweredAndLogged) {
  struct Case {
    const char* key;
    uint32_t value;
    uint32_t expected;
    std::vector<std::string> log;
  };
  // The comparison with the ceiling is unsigned while the "set to" line prints a signed number:
  // 0x80000000 is logged as -2147483648 and still lowered to 16384. Rows at 16384 and 256 show
  // that the ceiling itself is allowed without a log line, those at 16385 and 257 that one more is
  // not.
  const Case cases[] = {
      {"DecrementThresholdForCommonPool", 0xFFFFFFFFu, 16384, {"DecrementThresholdForCommonPool lowered to 16384"}},
      {"DecrementThresholdForLargeBtreeCommonPool", 16385, 16384,
       {"DecrementThresholdForLargeBtreeCommonPool set to 16385",
        "DecrementThresholdForLargeBtreeCommonPool lowered to 16384"}},
      {"DecrementThresholdForSmallBtreeCommonPool", 0xFFFFFFFFu, 16384,
       {"DecrementThresholdForSmallBtreeCommonPool set to -1",
        "DecrementThresholdForSmallBtreeCommonPool lowered to 16384"}},
      {"IncrementSizeForCommonPool", 0xFFFFFFFFu, 16384, {"IncrementSizeForCommonPool lowered to 16384"}},
      {"IncrementSizeForCommonPool", 16384, 16384, {}},
      {"IncrementSizeForLargeBtreeCommonPool", 0xFFFFFFFFu, 16384,
       {"IncrementSizeForLargeBtreeCommonPool set to -1", "IncrementSizeForLargeBtreeCommonPool lowered to 16384"}},
      {"IncrementSizeForSmallBtreeCommonPool", 0x80000000u, 16384,
       {"IncrementSizeForSmallBtreeCommonPool set to -2147483648",
        "IncrementSizeForSmallBtreeCommonPool lowered to 16384"}},
      {"IncrementSizeForSessionPool", 0xFFFFFFFFu, 256, {"IncrementSizeForSessionPool lowered to 256"}},
      {"IncrementSizeForSessionPool", 257, 256, {"IncrementSizeForSessionPool lowered to 256"}},
      {"IncrementSizeForSessionPool", 256, 256, {}},
      {"InitialLargeBtreeCommonPoolSize", 0xFFFFFFFFu, 16384,
       {"InitialLargeBtreeCommonPoolSize set to -1", "InitialLargeBtreeCommonPoolSize lowered to 16384"}},
      {"InitialSmallBtreeCommonPoolSize", 1000000, 16384,
       {"InitialSmallBtreeCommonPoolSize set to 1000000", "InitialSmallBtreeCommonPoolSize lowered to 16384"}},
      {"InitialPermCommonPoolSize", 0xFFFFFFFFu, 16384, {"InitialPermCommonPoolSize lowered to 16384"}},
      {"InitialSessionPoolSize", 0xFFFFFFFFu, 256, {"InitialSessionPoolSize lowered to 256"}},
      {"InitialTempCommonPoolSize", 16385, 16384, {"InitialTempCommonPoolSize lowered to 16384"}},
      {"InitialTempCommonPoolSize", 16384, 16384, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + std::to_string(c.value));
    SetUp();
    ASSERT_TRUE(read({{c.key, found(c.value)}}));
    const auto* k = std::find_if(std::begin(kKeyFields), std::end(kKeyFields),
                                 [&](const KeyFields& f) { return std::strcmp(f.key, c.key) == 0; });
    // Guards the use of k below: a key misspelled in the table ends the test here instead of
    // reading past the last row.
    ASSERT_NE(k, std::end(kKeyFields));
    // For the keys shared by Perm and Temp this checks that both copies were lowered.
    for (uint32_t field : k->fields(g_settings)) EXPECT_EQ(field, c.expected);
    EXPECT_THAT(g_log, ElementsAreArray(c.log));
  }
}

// The maxima derived from the highest counts stay far from 32-bit overflow.
TEST_F(SettingsTest, MaximaDerivedFromTheHighestCountsDoNotOverflow) {
  ASSERT_TRUE(read({{"DecrementThresholdForCommonPool", found(0xFFFFFFFFu)},
                    {"DecrementThresholdForLargeBtreeCommonPool", found(0xFFFFFFFFu)},
                    {"InitialPermCommonPoolSize", found(0xFFFFFFFFu)},
                    {"InitialTempCommonPoolSize", found(0xFFFFFFFFu)},
                    {"InitialLargeBtreeCommonPoolSize", found(0xFFFFFFFFu)},
                    {"LargeBtreeMaxCommonPool", found(5)}}));
  // Each count is lowered to 16384 before the sum is taken, so 16384 + 16384 = 32768; adding the
  // values as read would wrap to 4294967294. The large B-tree maximum of 5 is raised to the same
  // sum, and the small one keeps its default of 100.
  EXPECT_THAT(perClass(g_settings.maxCommonPool), ElementsAre(32768, 32768, 32768, 100));
}

// A maximum asks the OS for nothing (a huge one only means the pool is never
// trimmed), and "DecrementThresholdForSessionPool" is never used: both keep
// the value as read.
TEST_F(SettingsTest, MaximaAndTheUnusedSessionThresholdAreNotLowered) {
  ASSERT_TRUE(read({{"DecrementThresholdForSessionPool", found(0xFFFFFFFFu)},
                    {"LargeBtreeMaxCommonPool", found(0xFFFFFFFFu)}}));
  EXPECT_EQ(g_settings.sessionReleaseCount, 0xFFFFFFFFu);
  EXPECT_EQ(g_settings.maxCommonPool[kLargeBtree], 0xFFFFFFFFu);
  // The session threshold is stored without any log line. The maximum is announced like every
  // B-tree key found, printed as a signed number.
  EXPECT_THAT(g_log, ElementsAre("LargeBtreeMaxCommonPool set to -1"));
}

TEST_F(SettingsTest, FoundBtreeKeysAreLoggedInOrderWithTheValueAsRead) {
  const Configuration configuration = {
      {"DecrementThresholdForCommonPool", found(2)},
      {"DecrementThresholdForLargeBtreeCommonPool", found(11)},
      {"DecrementThresholdForSmallBtreeCommonPool", found(12)},
      {"DecrementThresholdForSessionPool", found(3)},
      {"IncrementSizeForCommonPool", found(4)},
      {"IncrementSizeForLargeBtreeCommonPool", found(21)},
      {"IncrementSizeForSmallBtreeCommonPool", found(22)},
      {"IncrementSizeForSessionPool", found(5)},
      {"InitialLargeBtreeCommonPoolSize", found(31)},
      {"InitialSmallBtreeCommonPoolSize", found(32)},
      {"InitialPermCommonPoolSize", found(6)},
      {"InitialSessionPoolSize", found(7)},
      {"InitialTempCommonPoolSize", found(8)},
      {"PermanentMemoryChunkSize", found(100000)},
      {"TemporaryMemoryChunkSize", found(100001)},
      {"LargeBtreeMemoryChunkSize", found(500)},
      {"SmallBtreeMemoryChunkSize", found(50)},
      {"LargeBtreeMaxCommonPool", found(5)},
      {"SmallBtreeMaxCommonPool", found(7)},
      {"FSReportPath", foundText("/var/reports/")},
  };
  ASSERT_TRUE(read(configuration));
  // The map sorts its keys by name, so the order of these lines can only come from readSettings().
  // Keys of the other classes and the report path were found as well and leave no line.
  EXPECT_THAT(g_log, ElementsAre("DecrementThresholdForLargeBtreeCommonPool set to 11",
                                 "DecrementThresholdForSmallBtreeCommonPool set to 12",
                                 "IncrementSizeForLargeBtreeCommonPool set to 21",
                                 "IncrementSizeForSmallBtreeCommonPool set to 22",
                                 "InitialLargeBtreeCommonPoolSize set to 31",
                                 "InitialSmallBtreeCommonPoolSize set to 32",
                                 "LargeBtreeMemoryChunkSize set to 500 nodes",
                                 "SmallBtreeMemoryChunkSize set to 50 nodes",
                                 "LargeBtreeMaxCommonPool set to 5",
                                 "SmallBtreeMaxCommonPool set to 7"));
  // The logged maxima were raised to release + initial after logging.
  EXPECT_EQ(g_settings.maxCommonPool[kLargeBtree], 42u);
  EXPECT_EQ(g_settings.maxCommonPool[kSmallBtree], 44u);
}

TEST_F(SettingsTest, BtreeMaximumIsRaisedToReleasePlusInitialWhenNotAbove) {
  struct Case {
    const char* what;
    Configuration configuration;
    qdmm::ChunkClass cls;
    uint32_t expected;
  };
  // The sums use defaults for what a row does not set: large release 10 plus initial 20 gives 30,
  // small release 5 plus initial 10 gives 15. With a small initial count of 95 the sum is 100,
  // equal to the default maximum, so 96 is the first that lifts it, to 101.
  const Case cases[] = {
      {"large max 5", {{"LargeBtreeMaxCommonPool", found(5)}}, kLargeBtree, 30},
      {"large max equal to the sum", {{"LargeBtreeMaxCommonPool", found(30)}}, kLargeBtree, 30},
      {"large max above the sum", {{"LargeBtreeMaxCommonPool", found(31)}}, kLargeBtree, 31},
      {"small max 5", {{"SmallBtreeMaxCommonPool", found(5)}}, kSmallBtree, 15},
      {"large release 200 lifts the default max",
       {{"DecrementThresholdForLargeBtreeCommonPool", found(200)}}, kLargeBtree, 220},
      {"small initial 95 lifts the default max",
       {{"InitialSmallBtreeCommonPoolSize", found(95)}}, kSmallBtree, 100},
      {"small initial 96 lifts the default max",
       {{"InitialSmallBtreeCommonPoolSize", found(96)}}, kSmallBtree, 101},
      // Unsigned: a maximum at or above 2^31 is above the sum, not negative.
      {"max above 2^31", {{"SmallBtreeMaxCommonPool", found(0x80000000u)}}, kSmallBtree, 0x80000000u},
      {"sum of the highest counts",
       {{"DecrementThresholdForSmallBtreeCommonPool", found(0xFFFFFFFFu)},
        {"InitialSmallBtreeCommonPoolSize", found(0xFFFFFFFFu)}},
       kSmallBtree, 2 * 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ASSERT_TRUE(read(c.configuration));
    EXPECT_EQ(g_settings.maxCommonPool[c.cls], c.expected);
  }
}

TEST_F(SettingsTest, LargeBtreeMaxOfFiveIsLoggedAsFiveAndBecomesThirty) {
  ASSERT_TRUE(read({{"LargeBtreeMaxCommonPool", found(5)}}));
  EXPECT_THAT(g_log, ElementsAre("LargeBtreeMaxCommonPool set to 5"));
  EXPECT_EQ(g_settings.maxCommonPool[kLargeBtree], 30u);
}

TEST_F(SettingsTest, PermAndTempShareKeysOneAndFiveAndDeriveTheirMaxima) {
  ASSERT_TRUE(read({{"DecrementThresholdForCommonPool", found(2)},
                    {"IncrementSizeForCommonPool", found(7)},
                    {"InitialTempCommonPoolSize", found(3)}}));
  EXPECT_EQ(g_settings.releaseCount[kPerm], 2u);
  EXPECT_EQ(g_settings.releaseCount[kTemp], 2u);
  EXPECT_EQ(g_settings.growCount[kPerm], 7u);
  EXPECT_EQ(g_settings.growCount[kTemp], 7u);
  // Temp takes the configured 2 + 3. Perm below adds the shared release count of 2 to its own
  // default of 4, so a shared key moves both maxima.
  EXPECT_EQ(g_settings.maxCommonPool[kTemp], 5u);
  EXPECT_EQ(g_settings.maxCommonPool[kPerm], 6u);
  EXPECT_THAT(g_log, IsEmpty());
}

TEST_F(SettingsTest, ReaderErrorFailsAtOnceAndLeavesLaterKeysUnread) {
  struct Case {
    size_t failingIndex;  // into kKeyFields
    uint32_t answer;
  };
  // Any answer besides found and absent (4) counts as an error, including 0. The rows put the
  // error at the first key, in the middle and at the last integer key.
  const Case cases[] = {
      {0, 0},           // "DecrementThresholdForCommonPool"
      {11, 2},          // "InitialSessionPoolSize"
      {11, 0xFFFFFFFFu},
      {18, 3},          // "SmallBtreeMaxCommonPool", the last integer key
  };
  // What a 32-bit setting reads as after the memset below, which marks fields that were not
  // written.
  constexpr uint32_t kUntouched = 0xA5A5A5A5u;
  for (const Case& c : cases) {
    const char* failingKey = kKeyFields[c.failingIndex].key;
    SCOPED_TRACE(std::string(failingKey) + " answers " + std::to_string(c.answer));
    SetUp();
    std::memset(&g_settings, 0xA5, sizeof g_settings);
    std::strcpy(g_settings.reportPath, "untouched");
    // Every key found; the maxima above release + initial, so nothing is raised.
    const auto valueOf = [](size_t i) {
      return std::strstr(kKeyFields[i].key, "MaxCommonPool") ? 3 * kNeutralValue : kNeutralValue;
    };
    Configuration configuration;
    for (size_t i = 0; i < kIntegerKeyCount; ++i) configuration[kKeyFields[i].key] = found(valueOf(i));
    configuration[failingKey] = answering(c.answer);
    configuration["FSReportPath"] = foundText("/never/read");

    EXPECT_FALSE(read(configuration));

    std::vector<std::string> expectedKeys;
    // Up to and including the failing key, as that one is asked for before its error is known.
    for (size_t i = 0; i <= c.failingIndex; ++i) expectedKeys.push_back(kKeyFields[i].key);
    EXPECT_THAT(keysRead(), ElementsAreArray(expectedKeys));
    for (size_t i = 0; i < kIntegerKeyCount; ++i) {
      // The test makes no promise about the settings of the failing key itself.
      if (i == c.failingIndex) continue;
      SCOPED_TRACE(kKeyFields[i].key);
      for (uint32_t field : kKeyFields[i].fields(g_settings))
        EXPECT_EQ(field, i < c.failingIndex ? valueOf(i) : kUntouched);
    }
    // Still untouched even when the very last integer key fails, so these maxima are worked out
    // only after all integer keys have been read.
    EXPECT_EQ(g_settings.maxCommonPool[kPerm], kUntouched);
    EXPECT_EQ(g_settings.maxCommonPool[kTemp], kUntouched);
    EXPECT_STREQ(g_settings.reportPath, "untouched");
  }
}

TEST_F(SettingsTest, WithoutAConfigurationServiceSetUpFails) {
  qdmm::g_importSlots[QD_IMPORT_CONFIG_SERVICE] = nullptr;
  // Called directly, not through read(): with the slot empty there is no reader to script, and the
  // set-up must report failure without calling one.
  EXPECT_FALSE(qdmm::readSettings());
}

TEST_F(SettingsTest, ReportPathComesFromTheFirstPathKeyFound) {
  struct Case {
    const char* what;
    Configuration configuration;
    const char* expectedPath;
    std::vector<std::string> pathKeysRead;
  };
  // Unlike an integer key, a path key that fails counts as absent: the next key is tried, and with
  // neither found the path is empty and the set-up still succeeds. Once the first is found, the
  // second is not read at all.
  const Case cases[] = {
      {"report path found",
       {{"FSReportPath", foundText("/var/fs/")}, {"EventLogPath", foundText("/var/ev/")}},
       "/var/fs/", {"FSReportPath"}},
      {"report path absent", {{"EventLogPath", foundText("/var/ev/")}}, "/var/ev/",
       {"FSReportPath", "EventLogPath"}},
      {"report path read fails",
       {{"FSReportPath", answering(9)}, {"EventLogPath", foundText("/var/ev/")}}, "/var/ev/",
       {"FSReportPath", "EventLogPath"}},
      {"both absent", {}, "", {"FSReportPath", "EventLogPath"}},
      {"both reads fail", {{"FSReportPath", answering(0)}, {"EventLogPath", answering(2)}}, "",
       {"FSReportPath", "EventLogPath"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    std::strcpy(g_settings.reportPath, "stale");
    ASSERT_TRUE(read(c.configuration));
    EXPECT_STREQ(g_settings.reportPath, c.expectedPath);
    std::vector<std::string> keys = keysRead();
    // Drops the integer keys, then checks and cuts off the two keys read after the paths, which
    // leaves one or two path keys.
    keys.erase(keys.begin(), keys.begin() + kIntegerKeyCount);
    ASSERT_GE(keys.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(keys.end() - 2, keys.end()), ElementsAre("LeakReport", "GlobalSubPools"));
    keys.resize(keys.size() - 2);
    EXPECT_THAT(keys, ElementsAreArray(c.pathKeysRead));
  }
}

TEST_F(SettingsTest, BothPathReadsShareOneSizeThatNeverExceedsTheBuffer) {
  struct Case {
    const char* what;
    uint32_t leftByFirstRead;
    uint32_t passedToSecondRead;
    const char* path;  // the reader writes what the size allows, unterminated when cut
  };
  const Case cases[] = {
      {"smaller size carries over", 10, 10, "/var/event"},
      {"size 0 carries over", 0, 0, ""},
      {"larger size is capped", 1000, kReportPathSize, "/var/event/log/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The fake writes no terminator when the size cuts the text. If the code under test added
    // none, the remaining z characters would follow the path and fail the comparison.
    std::memset(g_settings.reportPath, 'z', kReportPathSize - 1);  // stale text
    Reply absent = answering(QD_CONFIG_ABSENT);
    // An absent key normally leaves the size alone; scripting it here shows that the second read
    // is given what the first one left, up to the size of the buffer.
    absent.sizeAfter = c.leftByFirstRead;
    ASSERT_TRUE(read({{"FSReportPath", absent}, {"EventLogPath", foundText("/var/event/log/")}}));
    // The four calls after the integer keys are the two paths, "LeakReport" and "GlobalSubPools".
    ASSERT_EQ(g_calls.size(), kIntegerKeyCount + 4);
    EXPECT_EQ(g_calls[kIntegerKeyCount].sizeIn, kReportPathSize);
    EXPECT_EQ(g_calls[kIntegerKeyCount + 1].sizeIn, c.passedToSecondRead);
    EXPECT_STREQ(g_settings.reportPath, c.path);
  }
}

TEST_F(SettingsTest, EverySetUpStartsThePathSizeAtTheBufferSize) {
  g_settings.reportPathSize = 11;  // as a found 10-character path of an earlier set-up leaves it
  ASSERT_TRUE(read({}));
  ASSERT_EQ(g_calls.size(), kIntegerKeyCount + 4);
  // Were the 11 carried over, each later set-up could read at most as much path as the one before
  // it had found.
  EXPECT_EQ(g_calls[kIntegerKeyCount].sizeIn, kReportPathSize);
}

TEST_F(SettingsTest, ATooLongPathIsCutAndTerminatedInsideTheBuffer) {
  ASSERT_TRUE(read({{"FSReportPath", foundText(std::string(300, 'p'))}}));
  EXPECT_EQ(g_calls[kIntegerKeyCount].sizeIn, kReportPathSize);
  // The reader fills the whole buffer with p and writes no terminator, so the last character has
  // to give way to the zero byte.
  EXPECT_EQ(std::strlen(g_settings.reportPath), kReportPathSize - 1);
  EXPECT_EQ(std::string(g_settings.reportPath), std::string(kReportPathSize - 1, 'p'));
}

// "LeakReport" comes right after the report path: nonzero turns the report on,
// and no answer of the reader fails the set-up or logs a line. A set-up
// that a reader error ends early leaves it off, whatever an earlier set-up
// stored.
TEST_F(SettingsTest, LeakReportIsReadAfterThePathAndNeverFailsTheSetUp) {
  struct Case {
    const char* what;
    Reply reply;
    uint32_t expected;
  };
  // The number is stored as found, so 7 stays 7 and is not reduced to 1.
  const Case cases[] = {
      {"found 1", found(1), 1},
      {"found 7", found(7), 7},
      {"found 0", found(0), 0},
      {"absent", answering(QD_CONFIG_ABSENT), 0},
      {"reader error", answering(9), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // A leftover value from an earlier set-up; the absent and failing rows pass only if it is set
    // back to 0.
    g_settings.leakReport = 5;
    ASSERT_TRUE(read({{"LeakReport", c.reply}}));
    EXPECT_EQ(g_settings.leakReport, c.expected);
    ASSERT_GE(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[g_calls.size() - 2].key, "LeakReport");
    EXPECT_THAT(g_log, IsEmpty());
  }
  SetUp();
  g_settings.leakReport = 5;
  // The error comes at an integer key, before "LeakReport" is read, so its configured 1 has no
  // effect. The 0 expected below therefore cannot come from reading the key: the setting must be
  // cleared on this path too.
  ASSERT_FALSE(read({{"InitialSessionPoolSize", answering(2)}, {"LeakReport", found(1)}}));
  EXPECT_EQ(g_settings.leakReport, 0u);
}

// "GlobalSubPools" is read last: a count from 1 to 64 stands, 0 and every
// answer but found take one sub-pool per CPU, a larger count is lowered to
// 64 with a log line, and no answer fails the set-up.
TEST_F(SettingsTest, GlobalSubPoolsIsReadLastAndDefaultsToOnePerCpu) {
  struct Case {
    const char* what;
    Reply reply;
    uint32_t expected;
    std::vector<std::string> log;
  };
  // Depends on the machine running the test, so it is asked for instead of written down.
  const uint32_t cpus = qdmm::defaultSubPools();
  const Case cases[] = {
      {"found 1", found(1), 1, {}},
      {"found 12", found(12), 12, {}},
      {"found 64", found(64), 64, {}},
      {"found 65", found(65), 64, {"GlobalSubPools lowered to 64"}},
      {"found 0", found(0), cpus, {}},
      {"absent", answering(QD_CONFIG_ABSENT), cpus, {}},
      {"reader error", answering(9), cpus, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Above the limit of 64 and thus no valid result, so a count that was not stored cannot pass
    // for one.
    g_settings.globalSubPools = 99;
    ASSERT_TRUE(read({{"GlobalSubPools", c.reply}}));
    EXPECT_EQ(g_settings.globalSubPools, c.expected);
    EXPECT_EQ(g_calls.back().key, "GlobalSubPools");
    EXPECT_THAT(g_log, ElementsAreArray(c.log));
  }
  // The default has to keep to the same range as a configured count, on a machine with more than
  // 64 CPUs as well.
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, qdmm::kMostSubPools);
}

}  // namespace
