// Each integer key's value against what the module makes of it, and
// GlobalSubPools.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "checks.h"
#include "integer_keys.h"
#include "seams/tool.h"

namespace qdmm::tool {
namespace {

// What the module stores for integer key i, after its rules.
uint32_t usedValue(const EffectiveSettings& s, std::size_t i) {
  // Most keys end up in a field of one pool class; the common release and grow counts are read
  // back from the kPerm entry. The session keys have no class: their grow count and initial pool
  // come from fields of their own, and the release count is returned as it was read. Comparing the
  // result with KeyReading::value shows whether the module changed what was written.
  const auto& c = s.classes;
  switch (static_cast<IntegerKey>(i)) {
    case kReleaseCommon: return c[tool_seam::kPerm].releaseCount;
    case kReleaseLarge: return c[tool_seam::kLargeBtree].releaseCount;
    case kReleaseSmall: return c[tool_seam::kSmallBtree].releaseCount;
    case kReleaseSession: return s.keys[kReleaseSession].value;
    case kGrowCommon: return c[tool_seam::kPerm].growCount;
    case kGrowLarge: return c[tool_seam::kLargeBtree].growCount;
    case kGrowSmall: return c[tool_seam::kSmallBtree].growCount;
    case kGrowSession: return s.sessionGrowCount;
    case kInitialLarge: return c[tool_seam::kLargeBtree].initialCommonPool;
    case kInitialSmall: return c[tool_seam::kSmallBtree].initialCommonPool;
    case kInitialPerm: return c[tool_seam::kPerm].initialCommonPool;
    case kInitialSession: return s.initialSessionPool;
    case kInitialTemp: return c[tool_seam::kTemp].initialCommonPool;
    case kPermChunk: return c[tool_seam::kPerm].chunkBytes;
    case kTempChunk: return c[tool_seam::kTemp].chunkBytes;
    case kLargeNodes: return c[tool_seam::kLargeBtree].nodes;
    case kSmallNodes: return c[tool_seam::kSmallBtree].nodes;
    case kLargeMax: return c[tool_seam::kLargeBtree].maxCommonPool;
    case kSmallMax: return c[tool_seam::kSmallBtree].maxCommonPool;
  }
  // Reached only for an index that matches no enumerator.
  return 0;
}

// The lines set-up logs for key i, quoted and joined; empty when it logs none.
std::string adjustmentLines(const EffectiveSettings& s, std::size_t i) {
  std::string adjusted;
  for (const Adjustment& a : s.adjustments)
    if (a.key == i) adjusted += (adjusted.empty() ? "" : "; ") + ("\"" + a.line + "\"");
  return adjusted;
}

bool isChunkSize(std::size_t i) { return i == kPermChunk || i == kTempChunk; }
bool isNodeCount(std::size_t i) { return i == kLargeNodes || i == kSmallNodes; }

// Why set-up raised or lowered the value of key number i: every raise
// and lower it logs takes a value out of its range.
std::string whyAdjusted(std::size_t i, const std::string& adjusted) {
  // The order of the tests decides the reason. A key with a ceiling is taken as above it, without
  // looking at the log text. For a chunk size the text tells the direction: with " raised to " in
  // it the value was too small, without it too large. Changing that wording in the set-up messages
  // would therefore change the reason given here.
  const tool_seam::IntegerKeyFacts facts = tool_seam::integerKey(i);
  if (facts.most != 0) return "above the ceiling of " + std::to_string(facts.most) + " chunks";
  if (isChunkSize(i) && adjusted.find(" raised to ") == std::string::npos) return "too large for a block's size word";
  if (isChunkSize(i)) return "too small to hold one block between the chunk's sentinels";
  if (isNodeCount(i)) return "a B-tree chunk needs at least one node";
  return "";
}

// One configured or unreadable integer key.
void checkValue(CheckContext& c, std::size_t i) {
  // Reports at most one finding per key, the first that applies: unreadable, negative, adjusted
  // with a log line, then silently rounded. Each case returns, so a later one can rely on the
  // earlier ones being ruled out.
  const EffectiveSettings& s = c.settings();
  const KeyReading& k = s.keys[i];
  const unsigned line = c.lineOf(kMemorySection, k.key);
  const std::string written = trimmed(k.text);
  // Must be tested first, since an unreadable text has no number for the later cases to compare.
  // The addition about unread keys appears only when this key is the one recorded in s.invalid.
  if (k.state == KeyState::Invalid) {
    c.add(Severity::Error, kMemorySection, k.key, line,
          "'" + written + "' is not a 32-bit decimal integer: the configuration service refuses it and the "
          "module's set-up fails (\"GlobalConstructor() failed\")" +
              (s.invalid == i ? ", leaving the keys after it unread" : ""));
    return;
  }
  const uint32_t uses = usedValue(s, i);
  const std::string adjusted = adjustmentLines(s, i);
  // Comes before the adjustment case because the number set-up adjusted is the bit pattern, not
  // the one written: -1 is read as 4294967295. Any adjustment lines are quoted within this
  // finding, so they are not lost.
  if (!written.empty() && written[0] == '-') {
    c.add(Severity::Error, kMemorySection, k.key, line,
          written + " is negative: the module reads it as its 32-bit pattern " + std::to_string(k.value) +
              (adjusted.empty() ? "" : " and set-up logs " + adjusted))
        .uses = uses;
    return;
  }
  if (!adjusted.empty()) {
    // A node count out of range is only a warning; the other adjusted keys are errors, which make
    // the check fail.
    c.add(isNodeCount(i) ? Severity::Warning : Severity::Error, kMemorySection, k.key, line,
          written + " is " + whyAdjusted(i, adjusted) + ": set-up logs " + adjusted)
        .uses = uses;
    return;
  }
  // Rounding leaves no adjustment line, so it shows only as a difference between the value read
  // and the value used. By the rule in the message, 1000 becomes 1008, which is 31 * 32 + 16,
  // while 1008 itself is kept and gives no finding.
  if (isChunkSize(i) && uses != k.value)
    c.add(Severity::Warning, kMemorySection, k.key, line,
          written + " is rounded up to 16 more than a multiple of 32 (the chunk's two 8-byte sentinels)")
        .uses = uses;
}

}  // namespace

void checkValues(CheckContext& c) {
  const std::vector<KeyReading>& keys = c.settings().keys;
  // A key left at its default has no written value to judge. The index is passed on rather than
  // the reading, because the adjustments and the key facts are looked up by it.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].state != KeyState::Default) checkValue(c, i);
}

// A count above the most is lowered at set-up; 0 and an unreadable value
// take the default of four per CPU.
void checkSubPools(CheckContext& c) {
  const IniEntry* e = c.entryOf(kMemorySection, "GlobalSubPools");
  if (e == nullptr) return;
  const std::string written = trimmed(e->value);
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a bad value.
  errno = 0;
  const unsigned long long v = std::strtoull(written.c_str(), &end, 10);
  // Each test catches something the others miss: an empty text leaves *end at the terminator,
  // "12x" stops at the x, a number too large for the type sets errno, and strtoull accepts a minus
  // sign and wraps the value around. A plain 0 passes all of them and gives no finding.
  if (written.empty() || *end != '\0' || errno != 0 || written[0] == '-') {
    c.add(Severity::Warning, kMemorySection, e->key, e->line,
          "'" + written + "' is not a count: the global pool takes its default of " +
              std::to_string(tool_seam::kSubPoolsPerCpu) + " sub-pools per CPU");
  } else if (v > tool_seam::kMostSubPools) {
    c.add(Severity::Warning, kMemorySection, e->key, e->line,
          written + " is above the most of " + std::to_string(tool_seam::kMostSubPools) +
              " sub-pools: set-up logs \"GlobalSubPools lowered to " + std::to_string(tool_seam::kMostSubPools) + "\"");
  }
}

}  // namespace qdmm::tool
