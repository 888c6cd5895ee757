/*
 * Turns configuration texts into the settings the pools will run with. deriveSettings parses each
 * integer key, hands the parsed ones to settingsFrom, which reports its adjustments through a
 * callback, then spreads the results over the per-class rows. B-tree chunk sizes and the report
 * path are worked out last.
 */
#include "settings_table.h"

#include "seams/tool.h"

namespace qdmm::tool {
namespace {

static_assert(kClassCount == tool_seam::kClassCount);

constexpr uint32_t kSentinels = 16;
constexpr uint64_t kLargestBtreeChunk = 0x7FFFFFFF;  // FSBTREESIZE refuses larger ones

// context is the EffectiveSettings that deriveSettings passes along with this callback. Storing
// line in a std::string copies it, so the caller's buffer may be reused afterwards.
void noteAdjustment(void* context, std::size_t key, const char* line) {
  static_cast<EffectiveSettings*>(context)->adjustments.push_back({key, line});
}

}  // namespace

EffectiveSettings deriveSettings(const qdhost::ConfigService& config, uint32_t largeNode,
                                 uint32_t smallNode) {
  EffectiveSettings s;
  // A slot is filled only for a key that parses. A missing key and an unreadable one both stay
  // empty here, and only the KeyReading tells them apart.
  std::optional<uint32_t> found[tool_seam::kIntegerKeyCount];
  for (std::size_t i = 0; i < tool_seam::kIntegerKeyCount; ++i) {
    const tool_seam::IntegerKeyFacts def = tool_seam::integerKey(i);
    KeyReading k{def.name, def.defaultValue, KeyState::Default, "", def.defaultValue};
    if (std::optional<std::string> text = config.value(kMemorySection, def.name)) {
      k.text = *text;
      if (std::optional<uint32_t> v = qdhost::ConfigService::parseInt32(*text)) {
        k.state = KeyState::Configured;
        k.value = *v;
        found[i] = *v;
      } else {
        k.state = KeyState::Invalid;
        // The reading is pushed after this, so keys.size() is still this key's own index. Later
        // bad keys leave the first one in place.
        if (!s.invalid) s.invalid = s.keys.size();
      }
    }
    s.keys.push_back(std::move(k));
  }
  const tool_seam::Settings m = tool_seam::settingsFrom(found, noteAdjustment, &s);

  for (int c = 0; c < kClassCount; ++c) {
    ClassSettings& k = s.classes[c];
    k.chunkBytes = m.chunkSize[c];
    k.growCount = m.growCount[c];
    k.releaseCount = m.releaseCount[c];
    k.maxCommonPool = m.maxCommonPool[c];
    k.initialCommonPool = m.initialCommonPool[c];
  }
  // FSBTREESIZE turns the node counts into bytes with the server's node sizes.
  auto& large = s.classes[tool_seam::kLargeBtree];
  auto& small = s.classes[tool_seam::kSmallBtree];
  large.nodes = m.largeBtreeNodes;
  small.nodes = m.smallBtreeNodes;
  large.nodeBytes = static_cast<uint32_t>(tool_seam::nodeBlockSize(largeNode));
  small.nodeBytes = static_cast<uint32_t>(tool_seam::nodeBlockSize(smallNode));
  for (ClassSettings* k : {&large, &small}) {
    // The 64-bit product keeps a huge node count from wrapping past the limit test. 1,000 nodes of
    // 224 bytes give 224,000 + 16 = 224,016 bytes. A chunk over the limit is stored as 0, which
    // readers must take as "too large".
    const uint64_t bytes = uint64_t{k->nodes} * k->nodeBytes + kSentinels;
    k->chunkBytes = bytes > kLargestBtreeChunk ? 0 : static_cast<uint32_t>(bytes);
  }
  s.initialSessionPool = m.initialSessionPool;
  s.sessionGrowCount = m.sessionGrowCount;

  for (const char* key : {"FSReportPath", "EventLogPath"}) {
    // The module reads the path into a 260-byte buffer: a longer one is
    // answered "too small" and passed over.
    std::optional<std::string> path = config.value(kIoSection, key);
    // An empty value passes this test and ends the search: reportPathKey is then set with an empty
    // reportPath, which means reports are switched off.
    if (!path || path->size() >= tool_seam::kReportPathSize) continue;
    s.reportPath = *path;
    s.reportPathKey = key;
    break;
  }
  return s;
}

std::string describeInvalid(const KeyReading& key) {
  return std::string("[") + kMemorySection + "] " + key.key + " = '" + key.text +
         "' is not a 32-bit decimal integer";
}

bool isBigRequest(uint32_t n, uint32_t chunkBytes, bool global) {
  const uint64_t overhead = global ? 32 : 24;
  // Adding 31 and clearing the low five bits rounds up to 32. For n = 100, a global block is 132
  // rounded to 160, and a workspace block 124 rounded to 128.
  const uint64_t block = (uint64_t{n} + overhead + 31) & ~uint64_t{31};
  // The first test also covers a chunk size of 0 and keeps the unsigned subtraction from wrapping.
  return chunkBytes <= kSentinels || block > chunkBytes - kSentinels;
}

}  // namespace qdmm::tool
