#include "config/settings.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "services/event_log.h"
#include "services/imports.h"

namespace qdmm {

namespace {

// Everything zero but the shared size of the two path reads, which holds the
// buffer size until the first set-up.
constexpr Settings settingsAtLoad() {
  Settings s{};
  s.reportPathSize = kReportPathSize;
  return s;
}

}  // namespace

constinit Settings g_settings = settingsAtLoad();
constinit BtreeSizing g_btreeSizing{};

namespace {

constexpr const char* kMemorySection = "MemoryManagement";
constexpr const char* kIoSection = "I/O Management";

// The smallest chunk that holds one block: a 32-byte minimum block between
// the two 8-byte sentinel tags of a formatted chunk. The rounding of the
// chunk-size keys turns every value up to 16 into 16, a chunk that cannot be
// formatted.
constexpr uint32_t kSmallestChunkSize = 48;
// The largest chunk whose single block a size word can still describe (block
// sizes live in 31 bits); 16 more than a multiple of 32 like every chunk size.
constexpr uint32_t kLargestChunkSize = 0x7FFFFFF0;
// A B-tree chunk holds count x node size + 16 bytes: it needs one node.
constexpr uint32_t kSmallestNodeCount = 1;
constexpr uint32_t kPool = kMostPoolChunks;
constexpr uint32_t kZone = kMostZoneChunks;

// What follows the store of a key's value (read or default).
enum class AfterStore : uint8_t {
  kNothing,
  kRoundChunkSize,  // keys 14 and 15, with the smallest-chunk floor
  kKeepNodeCount,   // keys 16 and 17, with the one-node floor
  kRaiseMaximum,    // keys 18 and 19
};

struct IntegerKey {
  const char* name;
  uint32_t defaultValue;
  uint32_t* (*setting)(Settings&);           // also the buffer the reader fills
  uint32_t* (*alsoSets)(Settings&) = nullptr;  // a second entry that takes the same value
  const char* logFormat = nullptr;             // null: a found value is not announced
  uint32_t most = 0;                           // chunk counts: the highest value kept; 0: no ceiling
  AfterStore after = AfterStore::kNothing;
  ChunkClass chunkClass = kPerm;               // the class the follow-up step works on
};

// The reading order is part of the server's contract: keep it.
constexpr IntegerKey kIntegerKeys[kIntegerKeyCount] = {
    {.name = "DecrementThresholdForCommonPool", .defaultValue = 5,
     .setting = [](Settings& s) { return &s.releaseCount[kPerm]; },
     .alsoSets = [](Settings& s) { return &s.releaseCount[kTemp]; }, .most = kPool},
    {.name = "DecrementThresholdForLargeBtreeCommonPool", .defaultValue = 10,
     .setting = [](Settings& s) { return &s.releaseCount[kLargeBtree]; },
     .logFormat = "DecrementThresholdForLargeBtreeCommonPool set to %d", .most = kPool},
    {.name = "DecrementThresholdForSmallBtreeCommonPool", .defaultValue = 5,
     .setting = [](Settings& s) { return &s.releaseCount[kSmallBtree]; },
     .logFormat = "DecrementThresholdForSmallBtreeCommonPool set to %d", .most = kPool},
    {.name = "DecrementThresholdForSessionPool", .defaultValue = 1,
     .setting = [](Settings& s) { return &s.sessionReleaseCount; }},
    {.name = "IncrementSizeForCommonPool", .defaultValue = 5,
     .setting = [](Settings& s) { return &s.growCount[kPerm]; },
     .alsoSets = [](Settings& s) { return &s.growCount[kTemp]; }, .most = kPool},
    {.name = "IncrementSizeForLargeBtreeCommonPool", .defaultValue = 20,
     .setting = [](Settings& s) { return &s.growCount[kLargeBtree]; },
     .logFormat = "IncrementSizeForLargeBtreeCommonPool set to %d", .most = kPool},
    {.name = "IncrementSizeForSmallBtreeCommonPool", .defaultValue = 10,
     .setting = [](Settings& s) { return &s.growCount[kSmallBtree]; },
     .logFormat = "IncrementSizeForSmallBtreeCommonPool set to %d", .most = kPool},
    {.name = "IncrementSizeForSessionPool", .defaultValue = 1,
     .setting = [](Settings& s) { return &s.sessionGrowCount; }, .most = kZone},
    {.name = "InitialLargeBtreeCommonPoolSize", .defaultValue = 20,
     .setting = [](Settings& s) { return &s.initialCommonPool[kLargeBtree]; },
     .logFormat = "InitialLargeBtreeCommonPoolSize set to %d", .most = kPool},
    {.name = "InitialSmallBtreeCommonPoolSize", .defaultValue = 10,
     .setting = [](Settings& s) { return &s.initialCommonPool[kSmallBtree]; },
     .logFormat = "InitialSmallBtreeCommonPoolSize set to %d", .most = kPool},
    {.name = "InitialPermCommonPoolSize", .defaultValue = 4,
     .setting = [](Settings& s) { return &s.initialCommonPool[kPerm]; }, .most = kPool},
    {.name = "InitialSessionPoolSize", .defaultValue = 1,
     .setting = [](Settings& s) { return &s.initialSessionPool; }, .most = kZone},
    {.name = "InitialTempCommonPoolSize", .defaultValue = 6,
     .setting = [](Settings& s) { return &s.initialCommonPool[kTemp]; }, .most = kPool},
    {.name = "PermanentMemoryChunkSize", .defaultValue = 262144,
     .setting = [](Settings& s) { return &s.chunkSize[kPerm]; },
     .after = AfterStore::kRoundChunkSize, .chunkClass = kPerm},
    {.name = "TemporaryMemoryChunkSize", .defaultValue = 262144,
     .setting = [](Settings& s) { return &s.chunkSize[kTemp]; },
     .after = AfterStore::kRoundChunkSize, .chunkClass = kTemp},
    {.name = "LargeBtreeMemoryChunkSize", .defaultValue = 1000,
     .setting = [](Settings& s) { return &s.chunkSize[kLargeBtree]; },
     .logFormat = "LargeBtreeMemoryChunkSize set to %d nodes",
     .after = AfterStore::kKeepNodeCount, .chunkClass = kLargeBtree},
    {.name = "SmallBtreeMemoryChunkSize", .defaultValue = 100,
     .setting = [](Settings& s) { return &s.chunkSize[kSmallBtree]; },
     .logFormat = "SmallBtreeMemoryChunkSize set to %d nodes",
     .after = AfterStore::kKeepNodeCount, .chunkClass = kSmallBtree},
    {.name = "LargeBtreeMaxCommonPool", .defaultValue = 100,
     .setting = [](Settings& s) { return &s.maxCommonPool[kLargeBtree]; },
     .logFormat = "LargeBtreeMaxCommonPool set to %d",
     .after = AfterStore::kRaiseMaximum, .chunkClass = kLargeBtree},
    {.name = "SmallBtreeMaxCommonPool", .defaultValue = 100,
     .setting = [](Settings& s) { return &s.maxCommonPool[kSmallBtree]; },
     .logFormat = "SmallBtreeMaxCommonPool set to %d",
     .after = AfterStore::kRaiseMaximum, .chunkClass = kSmallBtree},
};

// Where the lines of an adjusted value go: the event log at set-up, a
// tool's list when it checks a configuration.
struct AdjustLog {
  void (*line)(void* context, std::size_t key, const char* text);
  void* context;
  std::size_t key;

  void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3))) {
    char text[256];  // the event log's buffer size
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    line(context, key, text);
  }
};

void toEventLog(void*, std::size_t, const char* text) { logEvent(text); }
void toNowhere(void*, std::size_t, const char*) {}

// The follow-up of a stored value. A floor that raises a value and a
// ceiling that lowers one are logged (the defaults reach neither, so an empty
// configuration stays silent).
void afterStore(Settings& s, const IntegerKey& key, const AdjustLog& log) {
  if (key.most != 0 && *key.setting(s) > key.most) {
    *key.setting(s) = key.most;
    log("%s lowered to %u", key.name, key.most);
  }
  if (key.alsoSets != nullptr) *key.alsoSets(s) = *key.setting(s);
  const ChunkClass c = key.chunkClass;
  switch (key.after) {
    case AfterStore::kNothing:
      break;
    case AfterStore::kRoundChunkSize:
      // The ceiling is tested before the rounding: the rounding's 32-bit sum
      // wraps for the values within 15 of 2^32 (-1 among them), which would
      // come out as 16 and be raised. The ceiling is itself 16 above a
      // multiple of 32, so no value below it rounds past it.
      if (s.chunkSize[c] > kLargestChunkSize) {
        s.chunkSize[c] = kLargestChunkSize;
        log("%s lowered to %u", key.name, kLargestChunkSize);
      } else {
        s.chunkSize[c] = roundChunkSize(s.chunkSize[c]);
        if (s.chunkSize[c] < kSmallestChunkSize) {
          s.chunkSize[c] = kSmallestChunkSize;
          log("%s raised to %u", key.name, kSmallestChunkSize);
        }
      }
      s.blockLimit[c] = block::blockLimitOf(s.chunkSize[c]);
      break;
    case AfterStore::kKeepNodeCount:
      if (s.chunkSize[c] < kSmallestNodeCount) {
        s.chunkSize[c] = kSmallestNodeCount;
        log("%s raised to %u nodes", key.name, kSmallestNodeCount);
      }
      (c == kLargeBtree ? s.largeBtreeNodes : s.smallBtreeNodes) = s.chunkSize[c];
      s.blockLimit[c] = block::blockLimitOf(s.chunkSize[c]);
      break;
    case AfterStore::kRaiseMaximum: {
      const uint32_t least = s.releaseCount[c] + s.initialCommonPool[c];
      if (s.maxCommonPool[c] <= least) s.maxCommonPool[c] = least;
      break;
    }
  }
}

// No key sets these: a Perm or Temp pool keeps what it gives back plus what
// it started with.
void derivePermAndTempMaxima(Settings& s) {
  s.maxCommonPool[kPerm] = s.releaseCount[kPerm] + s.initialCommonPool[kPerm];
  s.maxCommonPool[kTemp] = s.releaseCount[kTemp] + s.initialCommonPool[kTemp];
}

// One path read into reportPath. The buffer is cleared first and its last
// byte forced to zero afterwards, so whatever the reader writes within the
// size it is given leaves a terminated text; the size passed never exceeds
// the buffer, whatever an earlier read left in the shared size.
bool readReportPath(const QdConfigService& config, Settings& s, const char* key) {
  std::memset(s.reportPath, 0, sizeof s.reportPath);
  if (s.reportPathSize > kReportPathSize) s.reportPathSize = kReportPathSize;
  const uint32_t answer =
      config.readValue(kIoSection, key, s.reportPath, &s.reportPathSize, QD_CONFIG_TYPE_TEXT);
  s.reportPath[kReportPathSize - 1] = '\0';
  return answer == QD_CONFIG_FOUND;
}

}  // namespace

Settings defaultSettings() {
  Settings s = {};
  for (const IntegerKey& key : kIntegerKeys) {
    *key.setting(s) = key.defaultValue;
    afterStore(s, key, AdjustLog{toNowhere, nullptr, 0});
  }
  s.reportPath[0] = '\0';
  s.reportPathSize = kReportPathSize;
  s.globalSubPools = defaultSubPools();
  return s;
}

bool readSettings() {
  const QdConfigService* config = configService();
  if (config == nullptr) return false;
  Settings& s = g_settings;
  s.leakReport = 0;  // also when a reader error ends the reading early
  s.globalSubPools = 1;
  // The B-tree chunk sizes are node counts again, the node blocks unset.
  g_btreeSizing.phase.store(BtreePhase::kUnsized, std::memory_order_relaxed);
  g_btreeSizing.nodeBlocks.store(0, std::memory_order_relaxed);
  g_btreeSizing.globalZonesFilled = 0;

  for (std::size_t i = 0; i < kIntegerKeyCount; ++i) {
    const IntegerKey& key = kIntegerKeys[i];
    uint32_t* value = key.setting(s);
    uint32_t size = sizeof(uint32_t);
    const uint32_t answer = config->readValue(kMemorySection, key.name, value, &size,
                                              QD_CONFIG_TYPE_INT32);
    if (answer == QD_CONFIG_FOUND) {
      if (key.logFormat != nullptr) logEventf(key.logFormat, static_cast<int>(*value));
    } else if (answer == QD_CONFIG_ABSENT) {
      *value = key.defaultValue;
    } else {
      return false;
    }
    afterStore(s, key, AdjustLog{toEventLog, nullptr, i});
  }
  derivePermAndTempMaxima(s);

  // The shared size starts at the buffer size at every set-up, so that a
  // module constructed again in the same process does not inherit the size
  // the last path read of the previous set-up left.
  s.reportPathSize = kReportPathSize;
  if (!readReportPath(*config, s, "FSReportPath") && !readReportPath(*config, s, "EventLogPath"))
    s.reportPath[0] = '\0';

  // Read after every key the server has always had, so that with it absent
  // the reads before it, and what they log, are as they were.
  uint32_t leaks = 0;
  uint32_t size = sizeof leaks;
  if (config->readValue(kMemorySection, "LeakReport", &leaks, &size, QD_CONFIG_TYPE_INT32) != QD_CONFIG_FOUND)
    leaks = 0;
  s.leakReport = leaks;

  uint32_t subPools = 0;
  size = sizeof subPools;
  if (config->readValue(kMemorySection, "GlobalSubPools", &subPools, &size, QD_CONFIG_TYPE_INT32) !=
      QD_CONFIG_FOUND)
    subPools = 0;
  s.globalSubPools = subPoolsFrom(subPools);
  if (subPools > kMostSubPools) logEventf("GlobalSubPools lowered to %u", kMostSubPools);
  return true;
}

uint32_t defaultSubPools() {
  const unsigned cpus = std::thread::hardware_concurrency();  // 0: unknown
  return std::clamp<uint32_t>(kSubPoolsPerCpu * cpus, 1, kMostSubPools);
}

uint32_t subPoolsFrom(uint32_t value) { return value == 0 ? defaultSubPools() : std::min(value, kMostSubPools); }

IntegerKeyFacts integerKey(std::size_t i) {
  const IntegerKey& key = kIntegerKeys[i];
  return {key.name, key.defaultValue, key.most};
}

Settings settingsFrom(const std::optional<uint32_t> (&found)[kIntegerKeyCount],
                      void (*adjusted)(void* context, std::size_t key, const char* line), void* context) {
  Settings s = {};
  for (std::size_t i = 0; i < kIntegerKeyCount; ++i) {
    const IntegerKey& key = kIntegerKeys[i];
    *key.setting(s) = found[i].value_or(key.defaultValue);
    afterStore(s, key, AdjustLog{adjusted != nullptr ? adjusted : toNowhere, context, i});
  }
  derivePermAndTempMaxima(s);
  s.reportPathSize = kReportPathSize;
  s.globalSubPools = defaultSubPools();
  return s;
}

}  // namespace qdmm
