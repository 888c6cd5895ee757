// The combinations the configuration guide warns against.
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "checks.h"
#include "common/memory_asks.h"
#include "integer_keys.h"
#include "seams/tool.h"

namespace qdmm::tool {
namespace {

constexpr uint64_t kLargestBtreeChunk = 0x7FFFFFFF;
// The smallest node block FSBTREESIZE can make (a node of 0 bytes).
constexpr uint64_t kSmallestNodeBlock = 32;

// The keys and the class of one B-tree pool.
struct BtreeKeys {
  std::size_t max, release, initial, nodes;
  int cls;
};
constexpr BtreeKeys kBtreePools[] = {{kLargeMax, kReleaseLarge, kInitialLarge, kLargeNodes, tool_seam::kLargeBtree},
                                     {kSmallMax, kReleaseSmall, kInitialSmall, kSmallNodes, tool_seam::kSmallBtree}};

void checkSessionKeys(CheckContext& c) {
  const EffectiveSettings& s = c.settings();
  if (s.sessionGrowCount == 0)
    c.add(Severity::Error, kMemorySection, s.keys[kGrowSession].key, c.lineOfKey(kGrowSession),
          "0: a refill adds no chunk, so every allocation that needs new room fails "
          "with the out-of-memory signal, in workspaces and the global pool alike, although the pools hold chunks");
  if (c.configured(kReleaseSession))
    c.add(Severity::Warning, kMemorySection, s.keys[kReleaseSession].key, c.lineOfKey(kReleaseSession),
          "DecrementThresholdForSessionPool has no effect: the module reads it and uses it nowhere");
}

// A common pool with a release count of 0 is never trimmed.
void checkReleaseCounts(CheckContext& c) {
  const struct {
    std::size_t key;
    int cls;
    const char* pools;
  } releases[] = {{kReleaseCommon, tool_seam::kPerm, "the Perm and Temp pools are"},
                  {kReleaseLarge, tool_seam::kLargeBtree, "the LargeBtree pool is"},
                  {kReleaseSmall, tool_seam::kSmallBtree, "the SmallBtree pool is"}};
  const EffectiveSettings& s = c.settings();
  for (const auto& r : releases)
    if (s.classes[r.cls].releaseCount == 0)
      c.add(Severity::Warning, kMemorySection, s.keys[r.key].key, c.lineOfKey(r.key),
            std::string("a release count of 0: ") + r.pools +
                " never trimmed, chunks that come back stay allocated until the server stops");
}

// A B-tree pool's maximum that set-up raises, and node counts that make a
// chunk FSBTREESIZE refuses.
void checkBtreePool(CheckContext& c, const BtreeKeys& b) {
  const EffectiveSettings& s = c.settings();
  const ClassSettings& k = s.classes[b.cls];
  const uint32_t least = k.releaseCount + k.initialCommonPool;
  if (s.keys[b.max].value <= least && (c.configured(b.max) || c.configured(b.release) || c.configured(b.initial))) {
    const std::size_t at = c.configured(b.max) ? b.max : c.configured(b.initial) ? b.initial : b.release;
    c.add(Severity::Warning, kMemorySection, s.keys[b.max].key, c.lineOfKey(at),
          std::to_string(s.keys[b.max].value) + " is not above the release count plus the "
          "initial pool (" + std::to_string(k.releaseCount) + " + " + std::to_string(k.initialCommonPool) +
          "): the module raises it")
        .uses = k.maxCommonPool;
  }
  if (uint64_t{k.nodes} * kSmallestNodeBlock + 16 > kLargestBtreeChunk)
    c.add(Severity::Error, kMemorySection, s.keys[b.nodes].key, c.lineOfKey(b.nodes),
          std::to_string(k.nodes) + " nodes make a chunk over 2147483647 bytes for any node size: FSBTREESIZE fails "
          "(\"FSBTREESIZE(): B-tree chunk size too large\") and the B-tree classes stay unsized");
  else if (k.chunkBytes == 0)
    c.add(Severity::Warning, kMemorySection, s.keys[b.nodes].key, c.lineOfKey(b.nodes),
          std::to_string(k.nodes) + " nodes of " + std::to_string(k.nodeBytes) +
              " bytes (as qdmm run sizes them) make a chunk over 2147483647 bytes: FSBTREESIZE refuses it");
}

// Every initial Perm and Temp chunk must be granted at set-up.
void checkInitialPools(CheckContext& c) {
  const auto& k = c.settings().classes;
  const uint64_t initialBytes = uint64_t{k[tool_seam::kPerm].initialCommonPool} * k[tool_seam::kPerm].chunkBytes +
                                uint64_t{k[tool_seam::kTemp].initialCommonPool} * k[tool_seam::kTemp].chunkBytes;
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0 && initialBytes > uint64_t(pages) * uint64_t(pageSize))
    c.add(Severity::Warning, kMemorySection, "", 0,
          "the initial Perm and Temp pools take " + std::to_string(initialBytes) +
              " bytes at set-up, more than this machine's memory: if the system refuses any chunk the set-up fails");
}

// A count whose chunks take a quarter or more of what this process may map
// at once. A refill keeps every chunk it got before a refusal, so such a
// request leaves the server too little for its threads and workspaces. The
// limits are qdmm's own, which a server started from the same shell or
// service settings has too; without one the system grants such a request
// (chunks are mapped, not touched) and nothing is said.
void checkMemoryAsks(CheckContext& c) {
  const std::optional<MappingLimit> limit = mappingLimit();
  if (!limit) return;
  const EffectiveSettings& s = c.settings();
  for (const MemoryAsk& a : asksNear(memoryAsks(s), limit->bytes))
    c.add(Severity::Warning, kMemorySection, s.keys[a.key].key, c.lineOfKey(a.key),
          askText(s, a) + ", a quarter or more of what this process may map: " + limitText(*limit) +
              "; a server under the same limit fails to start workspaces or threads once a pool has taken it");
}

}  // namespace

void checkCombinations(CheckContext& c) {
  if (c.settings().invalid) return;  // set-up stops before these matter
  checkSessionKeys(c);
  checkReleaseCounts(c);
  for (const BtreeKeys& b : kBtreePools) checkBtreePool(c, b);
  checkInitialPools(c);
  checkMemoryAsks(c);
}

}  // namespace qdmm::tool
