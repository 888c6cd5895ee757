// The module-wide tuning values, read once at global set-up from the
// configuration service (section "MemoryManagement", and the report path from
// "I/O Management"). Written before any lock or pool exists and read-only
// afterwards, except the two B-tree chunk sizes, which FSBTREESIZE turns from
// node counts into bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "block/block.h"
#include "block/chunk_class.h"

namespace qdmm {

constexpr uint32_t kReportPathSize = 260;

// Ceilings of the chunk counts, applied at set-up with a log line
// ("<key> lowered to N"). A count is a number of chunks asked of the OS, or
// handed to one zone, at once: a negative value, read as a number near
// 2^32, would otherwise have a pool ask until the OS refuses.
// - Every count of a common pool (release, grow and initial counts): 16384
//   chunks, 4 GiB at the default chunk size. A server that wants more memory
//   at once takes larger chunks, not more of them; the derived maxima
//   (release + initial) stay at most 32768.
// - The counts of one workspace or global-pool zone (initial chunks and
//   chunks per refill): 256, 64 MiB per zone at the default chunk size, and
//   every new workspace takes that for each of its four zones.
constexpr uint32_t kMostPoolChunks = 16384;
constexpr uint32_t kMostZoneChunks = 256;

// The global pool is split into this many sub-pools at most ("GlobalSubPools",
// lowered to it with a log line): each has its own lock, lists and chunks,
// and a sub-pool's number must fit the low half of a global block's
// reserved header word.
constexpr uint32_t kMostSubPools = 64;

struct Settings {
  // Per class, indexed by ChunkClass.
  uint32_t chunkSize[kClassCount];          // bytes; B-tree classes: node count until FSBTREESIZE
  uint32_t blockLimit[kClassCount];         // the largest regular block (chunkSize - 16, 0 when the
                                            // chunk cannot hold one), always written with chunkSize
  uint32_t growCount[kClassCount];          // chunks taken from the OS at least, on a shortage
  uint32_t releaseCount[kClassCount];       // chunks given back when a pool passes its maximum
  uint32_t maxCommonPool[kClassCount];      // most chunks a common pool keeps
  uint32_t initialCommonPool[kClassCount];  // chunks taken when a pool is first filled
  uint32_t initialSessionPool;              // chunks per zone for a new workspace / the global pool
  uint32_t sessionGrowCount;                // chunks a refill assigns
  uint32_t sessionReleaseCount;             // read ("DecrementThresholdForSessionPool"), never used
  // The node counts as configured (keys 16 and 17), kept after FSBTREESIZE
  // has rewritten chunkSize.
  uint32_t largeBtreeNodes;
  uint32_t smallBtreeNodes;
  uint32_t leakReport;                      // nonzero: blocks still allocated are logged at workspace
                                            // destruction and module tear-down ("LeakReport", read
                                            // last; absent or unreadable: 0)
  uint32_t globalSubPools;                  // sub-pools of the global pool, 1 to kMostSubPools
                                            // ("GlobalSubPools"; absent, unreadable or 0: one
                                            // per CPU, see defaultSubPools)
  char reportPath[kReportPathSize];         // empty: no reports
  uint32_t reportPathSize;                  // the shared in/out size of both path reads
};

extern Settings g_settings;

// The chunk size of a class as the pools use it now. Every reader outside
// set-up goes through here: FSBTREESIZE rewrites the B-tree classes' sizes
// while the module runs, under the class's lock (so a reader holding
// classLocks[cls] sees the size of the chunks in pool cls).
inline uint32_t chunkSizeOf(int cls) {
  return std::atomic_ref<uint32_t>(g_settings.chunkSize[cls]).load(std::memory_order_relaxed);
}
// The largest block a regular chunk of the class holds now: a larger block
// is big. Read on every search and release, so it is kept ready rather than
// derived from the chunk size each time.
inline uint32_t blockLimitOfClass(int cls) {
  return std::atomic_ref<uint32_t>(g_settings.blockLimit[cls]).load(std::memory_order_relaxed);
}
// FSBTREESIZE only, holding classLocks[cls].
inline void publishChunkSize(int cls, uint32_t bytes) {
  std::atomic_ref<uint32_t>(g_settings.chunkSize[cls]).store(bytes, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(g_settings.blockLimit[cls]).store(block::blockLimitOf(bytes), std::memory_order_relaxed);
}

// The sizing of the two B-tree classes. The phase moves
//   kUnsized -> kBusy -> kSized              a sizing that completed;
//   kUnsized -> kBusy -> kUnsized            the OS refused the pools' chunks
//                                            (nothing was published);
//   kUnsized -> kBusy -> kPublished          the OS refused the global pool's
//                                            chunks after the sizes were out;
//   kPublished -> kBusy -> kSized|kPublished a retry with the same sizes.
// Only the thread that moved the phase to kBusy writes the sizes, the pools'
// chunks and globalZonesFilled; it hands them on with the release store that
// ends kBusy.
enum class BtreePhase : uint8_t { kUnsized, kBusy, kPublished, kSized };

struct NodeBlocks {
  uint32_t large;  // zone 5's block size, 0 until the sizes are published
  uint32_t small;  // zone 6's
};

struct BtreeSizing {
  std::atomic<BtreePhase> phase;
  // Both node block sizes in one word (large in the low half), so that a
  // reader sees both zones sized or neither. Stored after the chunk sizes.
  std::atomic<uint64_t> nodeBlocks;
  uint8_t globalZonesFilled;  // bit 0: zone 5, bit 1: zone 6 of the global pool
};

extern BtreeSizing g_btreeSizing;

inline NodeBlocks btreeNodeBlocks() {
  const uint64_t v = g_btreeSizing.nodeBlocks.load(std::memory_order_acquire);
  return {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}
// The node block size of zone 5 or 6 in the global zone table; 0 for any
// other zone.
inline uint32_t btreeNodeBlock(unsigned zone) {
  const NodeBlocks n = btreeNodeBlocks();
  return zone == 5 ? n.large : zone == 6 ? n.small : 0;
}
inline void publishNodeBlocks(NodeBlocks n) {
  g_btreeSizing.nodeBlocks.store(uint64_t{n.large} | uint64_t{n.small} << 32, std::memory_order_release);
}

// The built-in defaults, as an empty configuration yields them (before the
// derived maxima of Perm and Temp are computed).
Settings defaultSettings();

// Reads all keys in their fixed order through the ConfigService import,
// storing each value (or its default) into g_settings, logging the B-tree
// overrides, rounding the chunk sizes and raising/deriving the maxima. Chunk
// sizes too small to hold one block are raised to 48 bytes, chunk sizes too
// large for a size word lowered, B-tree node counts of 0 raised to 1 and
// chunk counts above their ceiling lowered, each with a log line.
// Returns false at the first reader error (an answer neither 1 nor 4) for
// keys 1 to 19; later keys then stay unread. The report path never fails,
// nor does "LeakReport", read after it: any answer but found leaves it 0,
// nor "GlobalSubPools", read last: any answer but found takes
// defaultSubPools().
bool readSettings();

// The global pool's sub-pools when the configuration names none:
// kSubPoolsPerCpu per CPU the process may run on, at least 1, at most
// kMostSubPools. A server runs more threads than CPUs, and two threads
// that share a sub-pool contend for its lock whenever both allocate; an
// idle sub-pool costs its record and no chunk.
constexpr uint32_t kSubPoolsPerCpu = 4;
uint32_t defaultSubPools();

// The sub-pool count a value of "GlobalSubPools" gives: 0 takes the default,
// a value above kMostSubPools is lowered to it.
uint32_t subPoolsFrom(uint32_t value);

// The integer keys of "MemoryManagement", in reading order, as tools that
// check a configuration ahead of a server's start name them.
constexpr std::size_t kIntegerKeyCount = 19;
struct IntegerKeyFacts {
  const char* name;
  uint32_t defaultValue;
  uint32_t most;  // a chunk count's ceiling; 0: none
};
IntegerKeyFacts integerKey(std::size_t i);
// The keys of "MemoryManagement" read after the integer keys and the report
// path: no answer of theirs fails the set-up.
constexpr const char* kLaterMemoryKeys[] = {"LeakReport", "GlobalSubPools"};

// What readSettings makes of the values found for the integer keys (indexed
// in reading order; nullopt: absent), without the configuration service or
// the event log: the same rounding, floors, ceilings and derived maxima.
// Every line set-up would log for a raised or lowered value ("<key> lowered
// to N") goes to adjusted (may be null) with the key's index; the
// announcements of found B-tree keys do not. The report path stays empty.
// Touches no module state.
Settings settingsFrom(const std::optional<uint32_t> (&found)[kIntegerKeyCount],
                      void (*adjusted)(void* context, std::size_t key, const char* line), void* context);

// The chunk-size rounding of keys 14 and 15: the smallest value not below v
// that is 16 more than a multiple of 32 (32-bit arithmetic, so the values
// above 0xFFFFFFF0 wrap to 16; the settings lower every value above the
// largest chunk size before they round).
constexpr uint32_t roundChunkSize(uint32_t v) { return ((v + 15u) & ~31u) + 16u; }

}  // namespace qdmm
