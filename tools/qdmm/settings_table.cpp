#include "settings_table.h"

namespace qdmm::tool {
namespace {

enum Cls { kPerm, kTemp, kLarge, kSmall };

struct KeyDef {
  const char* key;
  uint32_t defaultValue;
};

// Reading order of the module's set-up.
constexpr KeyDef kKeys[] = {
    {"DecrementThresholdForCommonPool", 5},            // 0: release Perm, Temp
    {"DecrementThresholdForLargeBtreeCommonPool", 10}, // 1
    {"DecrementThresholdForSmallBtreeCommonPool", 5},  // 2
    {"DecrementThresholdForSessionPool", 1},           // 3: read, not used
    {"IncrementSizeForCommonPool", 5},                 // 4: grow Perm, Temp
    {"IncrementSizeForLargeBtreeCommonPool", 20},      // 5
    {"IncrementSizeForSmallBtreeCommonPool", 10},      // 6
    {"IncrementSizeForSessionPool", 1},                // 7
    {"InitialLargeBtreeCommonPoolSize", 20},           // 8
    {"InitialSmallBtreeCommonPoolSize", 10},           // 9
    {"InitialPermCommonPoolSize", 4},                  // 10
    {"InitialSessionPoolSize", 1},                     // 11
    {"InitialTempCommonPoolSize", 6},                  // 12
    {"PermanentMemoryChunkSize", 262144},              // 13
    {"TemporaryMemoryChunkSize", 262144},              // 14
    {"LargeBtreeMemoryChunkSize", 1000},               // 15: nodes
    {"SmallBtreeMemoryChunkSize", 100},                // 16: nodes
    {"LargeBtreeMaxCommonPool", 100},                  // 17
    {"SmallBtreeMaxCommonPool", 100},                  // 18
};

constexpr uint32_t kSmallestChunk = 48;  // one 32-byte block between two 8-byte sentinels
constexpr uint32_t kLargestChunk = 0x7FFFFFF0;  // a size word holds 31 bits
constexpr uint32_t kSentinels = 16;
// The ceilings of the chunk counts: every count of a common pool, and the
// two counts of a zone (initial chunks, chunks per refill).
constexpr uint32_t kMostPoolChunks = 16384;
constexpr uint32_t kMostZoneChunks = 256;
constexpr std::size_t kReportPathBuffer = 260;

uint32_t roundChunkSize(uint32_t v) {
  const uint32_t r = ((v + 15u) & ~31u) + 16u;  // 32-bit arithmetic, as the module's
  return r < kSmallestChunk ? kSmallestChunk : r > kLargestChunk ? kLargestChunk : r;
}

uint32_t atMost(uint32_t v, uint32_t most) { return v > most ? most : v; }

uint32_t roundNodeSize(uint32_t v) { return (v + 63u) & ~31u; }

}  // namespace

EffectiveSettings deriveSettings(const qdhost::ConfigService& config, uint32_t largeNode,
                                 uint32_t smallNode) {
  EffectiveSettings s;
  for (const KeyDef& def : kKeys) {
    KeyReading k{def.key, def.defaultValue, KeyState::Default, "", def.defaultValue};
    if (std::optional<std::string> text = config.value(kMemorySection, def.key)) {
      k.text = *text;
      if (std::optional<uint32_t> v = qdhost::ConfigService::parseInt32(*text)) {
        k.state = KeyState::Configured;
        k.value = *v;
      } else {
        k.state = KeyState::Invalid;
        if (!s.invalid) s.invalid = s.keys.size();
      }
    }
    s.keys.push_back(std::move(k));
  }
  const auto v = [&](std::size_t i) { return s.keys[i].value; };
  const auto pool = [&](std::size_t i) { return atMost(v(i), kMostPoolChunks); };
  const auto zone = [&](std::size_t i) { return atMost(v(i), kMostZoneChunks); };

  auto& c = s.classes;
  c[kPerm].releaseCount = c[kTemp].releaseCount = pool(0);
  c[kLarge].releaseCount = pool(1);
  c[kSmall].releaseCount = pool(2);
  c[kPerm].growCount = c[kTemp].growCount = pool(4);
  c[kLarge].growCount = pool(5);
  c[kSmall].growCount = pool(6);
  s.sessionGrowCount = zone(7);
  c[kLarge].initialCommonPool = pool(8);
  c[kSmall].initialCommonPool = pool(9);
  c[kPerm].initialCommonPool = pool(10);
  s.initialSessionPool = zone(11);
  c[kTemp].initialCommonPool = pool(12);
  c[kPerm].chunkBytes = roundChunkSize(v(13));
  c[kTemp].chunkBytes = roundChunkSize(v(14));
  c[kLarge].nodes = v(15) < 1 ? 1 : v(15);
  c[kSmall].nodes = v(16) < 1 ? 1 : v(16);
  c[kLarge].nodeBytes = roundNodeSize(largeNode);
  c[kSmall].nodeBytes = roundNodeSize(smallNode);
  for (int k : {kLarge, kSmall})
    c[k].chunkBytes = static_cast<uint32_t>(uint64_t{c[k].nodes} * c[k].nodeBytes + kSentinels);
  c[kLarge].maxCommonPool = v(17);
  c[kSmall].maxCommonPool = v(18);
  for (int k : {kLarge, kSmall}) {
    const uint32_t least = c[k].releaseCount + c[k].initialCommonPool;
    if (c[k].maxCommonPool <= least) c[k].maxCommonPool = least;
  }
  for (int k : {kPerm, kTemp}) c[k].maxCommonPool = c[k].releaseCount + c[k].initialCommonPool;

  for (const char* key : {"FSReportPath", "EventLogPath"}) {
    // The module reads the path into a 260-byte buffer: a longer one is
    // answered "too small" and passed over.
    std::optional<std::string> path = config.value(kIoSection, key);
    if (path && path->size() < kReportPathBuffer) {
      s.reportPath = *path;
      s.reportPathKey = key;
      break;
    }
  }
  return s;
}

std::string describeInvalid(const KeyReading& key) {
  return std::string("[") + kMemorySection + "] " + key.key + " = '" + key.text +
         "' is not a 32-bit decimal integer";
}

bool isBigRequest(uint32_t n, uint32_t chunkBytes, bool global) {
  const uint64_t overhead = global ? 32 : 24;
  // Rounds up to a multiple of 32: n = 100 gives 128 with the 24-byte overhead and 160 with the
  // global one.
  const uint64_t block = (uint64_t{n} + overhead + 31) & ~uint64_t{31};
  // The first test must stay first: it keeps the unsigned subtraction from wrapping for a chunk no
  // larger than its sentinels.
  return chunkBytes <= kSentinels || block > chunkBytes - kSentinels;
}

}  // namespace qdmm::tool
