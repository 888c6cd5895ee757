// The block format: the one description of how chunks are cut into blocks,
// shared by the workspace allocator, the global pool, the report and the
// invariant checker.
//
//  Regular chunk (chunkSize bytes, from the OS):
//
//   base                                                        base+size
//   | sentinel |  block  |  block  | ...            |  block  | sentinel |
//   |  0 | --  |         |         |                |         |  0 | --  |
//     8 bytes     sizes are multiples of 32, at least 32          8 bytes
//   A sentinel's first word (0) reads as a tag of size 0 in use, so no block
//   merges across a chunk's edge. blockLimit = chunkSize - 16.
//
//  Big chunk: one block that fills the whole OS allocation, no sentinels.
//
//  Block (offsets from the block start):
//
//   +0  sizeWord   u32   size * 2 + free mark (bit 0: 1 free, 0 in use)
//   +4  spareWord  u32   never interpreted; copied to the tail with sizeWord
//   +8  in use: requestedSize u32 | type u16 (+12) | zone u16 (+14)
//       free:   next link, 48-bit address in bytes 8..13 | zone u16 (+14)
//   +16 in use, global block: owner u32 | reserved u32 (+20): 0xFFFF in its
//       upper half, the number of the global sub-pool whose chunk holds the
//       block in its lower half
//       free:   previous link, 64-bit address in bytes 16..23
//   +16 body of a workspace block (size - 24 bytes)
//   +24 body of a global block    (size - 32 bytes)
//   size-8  tail tag: a copy of both head words
//
//  Free-list links point at the link field (block + 8) of the neighbouring
//  members, never at their starts. The next link keeps to 48 bits so that the
//  zone word survives while a block is free: releasing a free block again
//  reads its real zone and is refused as already free. Memory whose addresses
//  do not fit in 48 bits is refused like a failed allocation.
//
//  The second in-block layout: a free block's body while its class keeps
//  the size index (store/size_index.h), for a block of 64 bytes or more: a
//  node of the index's tree (store/size_tree.h). The head and the tail stay
//  as above, with the order label in the spareWord (store/order_label.h);
//  the node fields fill +24..+55 around six bytes that are left alone:
//
//   +0..+23  sizeWord, spareWord (the label), next link | zone, previous link
//   +24 left     48-bit node address (bytes 24..29)
//   +30 maxSize, low half u16: the largest keySize in the node's subtree
//       (first-fit classes only: best fit never reads it)
//   +32 left alone (4): the sizeWord of a block that merged into this one
//       from +32 (released right above it while this one had 32 bytes)
//   +36 right    48-bit node address (bytes 36..41)
//   +42 keySize  u32: the size the block was entered under
//   +46 left alone (2): the zone word of that merged block
//   +48 parent   48-bit node address (bytes 48..53)
//   +54 maxSize, high half u16
//   +56 rest of the body; size-8 the tail tag
//
//  The six bytes keep their values, so that a second release of the block
//  that merged from +32 reads its zone and its free mark and is refused as
//  already free, as it was before this block became a node. A free 32-byte
//  block has no room for the fields: the index marks it in a bitmap beside
//  its chunk instead (store/small_blocks.h).
//
//  Invariants of a chunk walked from its first block (checked by
//  store/store_check.cpp): head and tail tags equal, sizes multiples of 32 and at
//  least 32, blocks tile the chunk exactly up to the end sentinel, no two
//  adjacent blocks free, both sentinel words 0.
#pragma once

#include <cstddef>
#include <bit>
#include <cstdint>
#include <atomic>
#include <cstring>

#if QDMM_BLOCK_POISONING && __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QDMM_BLOCK_VALGRIND 1
#endif

namespace qdmm::block {

using Byte = std::byte;

constexpr uint32_t kTagBytes = 8;        // one boundary tag
constexpr uint32_t kSentinelBytes = 8;   // one chunk-edge sentinel
constexpr uint32_t kGranule = 32;        // every regular block size is a multiple
constexpr uint32_t kMinBlock = 32;       // the smallest block: 2 tags + 2 links
constexpr uint32_t kLinkOffset = 8;      // link field / header of a block
constexpr uint32_t kZoneOffset = 14;     // zone word, in use and free
constexpr uint32_t kTypeOffset = 12;
constexpr uint32_t kRequestedOffset = 8;
constexpr uint32_t kOwnerOffset = 16;    // global blocks only
constexpr uint32_t kPrevLinkOffset = 16;
constexpr uint64_t kLinkMask = 0x0000FFFFFFFFFFFFull;  // 48-bit next link
constexpr uint32_t kMaxBlockSize = 0x7FFFFFFFu;        // what a sizeWord can hold
constexpr uint32_t kLargestRequest = 0x7FFFFFFFu;      // larger requests are answered as no memory

// The two header variants differ only in where the body starts.
struct Layout {
  uint32_t bodyOffset;  // 16 (workspace) or 24 (global)
  uint32_t overhead;    // bytes a block needs beyond the request: 24 or 32
};
constexpr Layout kWorkspaceLayout{16, 24};
constexpr Layout kGlobalLayout{24, 32};

static_assert(kWorkspaceLayout.overhead == kWorkspaceLayout.bodyOffset + kTagBytes);
static_assert(kGlobalLayout.overhead == kGlobalLayout.bodyOffset + kTagBytes);
static_assert(kMinBlock >= kTagBytes * 2 + 16, "a free block holds two tags and two links");
static_assert(kPrevLinkOffset + 8 + kTagBytes <= kMinBlock, "links fit the smallest block");
static_assert(kZoneOffset + 2 == kPrevLinkOffset, "zone word ends where the previous link starts");

// The size index's node fields in a free block (the second in-block layout
// above). Node addresses take 48 bits, like the next link.
constexpr uint32_t kIndexNodeAddressBytes = 6;
constexpr uint32_t kIndexNodeLeftOffset = 24;
constexpr uint32_t kIndexNodeMaxLowOffset = 30;   // maxSize bits 0..15
constexpr uint32_t kMergedSizeWordOffset = 32;    // left alone: a merged block's sizeWord
constexpr uint32_t kIndexNodeRightOffset = 36;
constexpr uint32_t kIndexNodeKeySizeOffset = 42;
constexpr uint32_t kMergedZoneOffset = kMergedSizeWordOffset + kZoneOffset;  // left alone: its zone word
constexpr uint32_t kIndexNodeParentOffset = 48;
constexpr uint32_t kIndexNodeMaxHighOffset = 54;  // maxSize bits 16..31
constexpr uint32_t kMinIndexNodeBlock = 2 * kGranule;  // the smallest block that holds the fields

static_assert(kPrevLinkOffset + 8 == kIndexNodeLeftOffset, "the node fields start after the links");
static_assert(kIndexNodeLeftOffset + kIndexNodeAddressBytes == kIndexNodeMaxLowOffset &&
                  kIndexNodeMaxLowOffset + 2 == kMergedSizeWordOffset &&
                  kMergedSizeWordOffset + 4 == kIndexNodeRightOffset &&
                  kIndexNodeRightOffset + kIndexNodeAddressBytes == kIndexNodeKeySizeOffset &&
                  kIndexNodeKeySizeOffset + 4 == kMergedZoneOffset &&
                  kMergedZoneOffset + 2 == kIndexNodeParentOffset &&
                  kIndexNodeParentOffset + kIndexNodeAddressBytes == kIndexNodeMaxHighOffset,
              "the node fields tile +24..+55 around the merged block's sizeWord and zone word");
static_assert(kIndexNodeMaxHighOffset + 2 + kTagBytes == kMinIndexNodeBlock,
              "the node fields end where a 64-byte block's tail starts");
static_assert(kMergedSizeWordOffset == kMinBlock, "the one merged head the fields meet: the block above a 32-byte one");

// --- raw words -------------------------------------------------------------

#if QDMM_BLOCK_POISONING
// With block poisoning (block/block_poison.h) every tag, header and free block
// is poisoned for AddressSanitizer, and Valgrind sees only the bodies handed
// out as allocated: the module's own reads and writes of them, all of which
// come through here, go unchecked. The copy is a plain byte loop that no
// sanitizer instruments and no compiler turns into an intercepted memcpy.
namespace detail {
[[gnu::noinline]] [[gnu::no_sanitize_address]] inline void copyMeta(void* to, const void* from, std::size_t n) {
#if QDMM_BLOCK_VALGRIND
  VALGRIND_DISABLE_ERROR_REPORTING;
#endif
  auto* d = static_cast<volatile unsigned char*>(to);
  auto* s = static_cast<const volatile unsigned char*>(from);
  for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
#if QDMM_BLOCK_VALGRIND
  VALGRIND_ENABLE_ERROR_REPORTING;
#endif
}
[[gnu::noinline]] [[gnu::no_sanitize_address]] inline uint16_t loadAtomic16(const void* p) {
  return __atomic_load_n(static_cast<const uint16_t*>(p), __ATOMIC_RELAXED);
}
[[gnu::noinline]] [[gnu::no_sanitize_address]] inline void storeAtomic16(void* p, uint16_t v) {
  __atomic_store_n(static_cast<uint16_t*>(p), v, __ATOMIC_RELAXED);
}
[[gnu::noinline]] [[gnu::no_sanitize_address]] inline uint32_t fetchOrAtomic32(void* p, uint32_t bits) {
  return __atomic_fetch_or(static_cast<uint32_t*>(p), bits, __ATOMIC_RELAXED);
}
}  // namespace detail
#else
namespace detail {
inline void copyMeta(void* to, const void* from, std::size_t n) { std::memcpy(to, from, n); }
}  // namespace detail
#endif

template <class T>
inline T load(const Byte* p) {
  T v;
  detail::copyMeta(&v, p, sizeof v);
  return v;
}
template <class T>
inline void store(Byte* p, T v) {
  detail::copyMeta(p, &v, sizeof v);
}

// --- tags ------------------------------------------------------------------

inline uint32_t sizeWord(const Byte* b) { return load<uint32_t>(b); }
inline uint32_t spareWord(const Byte* b) { return load<uint32_t>(b + 4); }
// The spareWord goes to the tail with the next writeTags.
inline void setSpareWord(Byte* b, uint32_t w) { store<uint32_t>(b + 4, w); }
inline uint32_t sizeOf(uint32_t word) { return word >> 1; }
inline bool freeMark(uint32_t word) { return (word & 1u) != 0; }
inline uint32_t blockSize(const Byte* b) { return sizeOf(sizeWord(b)); }
inline bool isFree(const Byte* b) { return freeMark(sizeWord(b)); }
inline uint32_t makeSizeWord(uint32_t size, bool free) { return (size << 1) | (free ? 1u : 0u); }

// The tail tag of a block of the given size.
inline Byte* tailOf(Byte* b, uint32_t size) { return b + size - kTagBytes; }
inline const Byte* tailOf(const Byte* b, uint32_t size) { return b + size - kTagBytes; }
inline uint32_t tailSizeWord(const Byte* b) { return sizeWord(tailOf(b, blockSize(b))); }
// Head and tail sizeWords agree: the block is not damaged.
inline bool tagsAgree(const Byte* b) { return tailSizeWord(b) == sizeWord(b); }

// A size a free block can have in a class whose blocks hold at most limit
// bytes: at least the smallest block, at most limit, whole granules. Testing
// it before the tail keeps a corrupted size from sending the tail read
// outside the chunk.
inline bool plausibleFreeSize(uint32_t size, uint32_t limit) {
  return size >= kMinBlock && size <= limit && size % kGranule == 0;
}
// The tags of a sound free block: marked free, of a plausible size, and the
// tail a copy of the head's sizeWord.
inline bool soundFreeBlock(const Byte* b, uint32_t limit) {
  const uint32_t word = sizeWord(b);
  const uint32_t size = sizeOf(word);
  return freeMark(word) && plausibleFreeSize(size, limit) && sizeWord(tailOf(b, size)) == word;
}

// Rewrites the head sizeWord (keeping the spareWord) and writes the tail tag
// at the end of the new size as a copy of both head words. The tag is made
// in a register and stored whole, head and tail: reading the head back
// after a store of its first half waits for that store to reach the cache
// (no store buffer forwards a load wider than the store), and the carve and
// the merges write a head just before they write its tail.
inline void writeTags(Byte* b, uint32_t size, bool free) {
  static_assert(std::endian::native == std::endian::little, "a tag is its sizeWord, then its spareWord");
  const uint64_t tag = uint64_t{makeSizeWord(size, free)} | uint64_t{load<uint32_t>(b + 4)} << 32;
  store<uint64_t>(b, tag);
  store<uint64_t>(tailOf(b, size), tag);
}

// Neighbours inside a chunk: the tag that ends right before b (the lower
// block's tail, or the start sentinel) and the tag that starts right after b
// (the upper block's head, or the end sentinel). A sentinel reads as in use.
inline uint32_t lowerTailWord(const Byte* b) { return sizeWord(b - kTagBytes); }
inline Byte* upperBlock(Byte* b) { return b + blockSize(b); }
inline Byte* lowerBlock(Byte* b) { return b - sizeOf(lowerTailWord(b)); }

// --- header of a block in use ------------------------------------------------

inline uint32_t requestedSize(const Byte* b) { return load<uint32_t>(b + kRequestedOffset); }
inline uint16_t type(const Byte* b) { return load<uint16_t>(b + kTypeOffset); }
inline uint16_t zone(const Byte* b) { return load<uint16_t>(b + kZoneOffset); }
inline uint32_t owner(const Byte* b) { return load<uint32_t>(b + kOwnerOffset); }
inline void setRequestedSize(Byte* b, uint32_t n) { store<uint32_t>(b + kRequestedOffset, n); }
inline void setType(Byte* b, uint16_t t) { store<uint16_t>(b + kTypeOffset, t); }
inline void setZone(Byte* b, uint16_t z) { store<uint16_t>(b + kZoneOffset, z); }
inline void setOwner(Byte* b, uint32_t o) { store<uint32_t>(b + kOwnerOffset, o); }

// A full report reads a live block's type while its owner may change it with
// FSSETTYP, which takes no section: both sides use these.
#if QDMM_BLOCK_POISONING
inline uint16_t typeAtomic(const Byte* b) { return detail::loadAtomic16(b + kTypeOffset); }
inline void setTypeAtomic(Byte* b, uint16_t t) { detail::storeAtomic16(b + kTypeOffset, t); }
#else
inline uint16_t typeAtomic(const Byte* b) {
  return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(const_cast<Byte*>(b) + kTypeOffset))
      .load(std::memory_order_relaxed);
}
inline void setTypeAtomic(Byte* b, uint16_t t) {
  std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(b + kTypeOffset)).store(t, std::memory_order_relaxed);
}
#endif

inline Byte* blockOfBody(void* body, Layout layout) { return static_cast<Byte*>(body) - layout.bodyOffset; }
inline const Byte* blockOfBody(const void* body, Layout layout) {
  return static_cast<const Byte*>(body) - layout.bodyOffset;
}
inline void* bodyOf(Byte* b, Layout layout) { return b + layout.bodyOffset; }

// Words that make a block read through the wrong header layout refuse
// itself. A workspace block's body starts 8 bytes earlier than a global
// one's, so a global release of a workspace block reads its zone from the
// upper half of the block's own spareWord, and a workspace release of a
// global block reads it from the upper half of the global header's reserved
// word. Both halves hold 0xFFFF, a zone no release accepts.
constexpr uint32_t kForeignZoneWord = 0xFFFF0000u;
constexpr uint32_t kReservedOffset = 20;  // global blocks only
constexpr uint32_t kLayoutShift = kGlobalLayout.bodyOffset - kWorkspaceLayout.bodyOffset;  // 8
static_assert(kLayoutShift + kZoneOffset == kReservedOffset + 2, "a workspace read of a global block meets reserved");
static_assert(kZoneOffset - kLayoutShift == 4 + 2, "a global read of a workspace block meets the spareWord");

// The header of a new block in use, written in one step so that a report
// never meets a block without it.
struct Header {
  uint32_t requestedSize;
  uint16_t type;
  uint16_t zone;
  uint32_t owner;    // global blocks only
  uint16_t subPool;  // global blocks only: the sub-pool whose chunk holds the block
};
inline void writeHeader(Byte* b, const Header& h, Layout layout) {
  setRequestedSize(b, h.requestedSize);
  setType(b, h.type);
  setZone(b, h.zone);
  if (layout.bodyOffset == kGlobalLayout.bodyOffset) {
    setOwner(b, h.owner);
    store<uint32_t>(b + kReservedOffset, kForeignZoneWord | h.subPool);
  }
}

// The sub-pool a global block in use names in its reserved word, or -1 when
// the word is not one writeHeader wrote: the block is free (the previous
// link's top bytes, always 0, stand there), or no global block at all.
constexpr uint32_t kDeferredBit = 0x8000u;  // in the reserved word: released, its release deferred
inline int32_t subPoolOf(const Byte* b) {
  const uint32_t w = load<uint32_t>(b + kReservedOffset);
  return (w & kForeignZoneWord) == kForeignZoneWord ? static_cast<int32_t>(w & ~kDeferredBit & 0xFFFFu) : -1;
}

// A global block whose release another thread's lock held off waits on its
// sub-pool's deferred list, still marked in use: the reserved word carries
// kDeferredBit, and bytes 8..13 (requested size and type, which the
// release does not need) hold the next block of the list as a 48-bit
// address. The zone word stays.
inline bool deferred(const Byte* b) { return (load<uint32_t>(b + kReservedOffset) & kDeferredBit) != 0; }
// Sets kDeferredBit; answers whether it was set already (a second release).
inline bool markDeferred(Byte* b) {
#if QDMM_BLOCK_POISONING
  return (detail::fetchOrAtomic32(b + kReservedOffset, kDeferredBit) & kDeferredBit) != 0;
#else
  std::atomic_ref<uint32_t> w(*reinterpret_cast<uint32_t*>(b + kReservedOffset));
  return (w.fetch_or(kDeferredBit, std::memory_order_relaxed) & kDeferredBit) != 0;
#endif
}
inline void clearDeferred(Byte* b) {
  store<uint32_t>(b + kReservedOffset, load<uint32_t>(b + kReservedOffset) & ~kDeferredBit);
}
inline Byte* nextDeferred(const Byte* b) {
  return reinterpret_cast<Byte*>(load<uint64_t>(b + kRequestedOffset) & kLinkMask);
}
inline void setNextDeferred(Byte* b, Byte* next) {
  uint64_t w = load<uint64_t>(b + kRequestedOffset);
  w = (w & ~kLinkMask) | reinterpret_cast<uint64_t>(next);
  store<uint64_t>(b + kRequestedOffset, w);
}

// --- free-list links ---------------------------------------------------------
//
// A list member is named by its block start; the words stored in memory are
// link-field addresses (block + 8).

inline Byte* linkField(Byte* b) { return b + kLinkOffset; }
inline Byte* blockOfLink(Byte* link) { return link - kLinkOffset; }

// The links are read as numbers and offset as numbers: a link that a stale
// write has zeroed is damage for the link checks to find, not a null pointer
// to do arithmetic on.
inline Byte* nextMember(const Byte* b) {
  uint64_t w = load<uint64_t>(b + kLinkOffset);
  return reinterpret_cast<Byte*>((w & kLinkMask) - kLinkOffset);
}
inline Byte* prevMember(const Byte* b) {
  return reinterpret_cast<Byte*>(load<uint64_t>(b + kPrevLinkOffset) - kLinkOffset);
}
// Stores the next link, keeping the zone word in bytes 14..15.
inline void setNextMember(Byte* b, Byte* next) {
  uint64_t w = load<uint64_t>(b + kLinkOffset);
  w = (w & ~kLinkMask) | reinterpret_cast<uint64_t>(linkField(next));
  store<uint64_t>(b + kLinkOffset, w);
}
inline void setPrevMember(Byte* b, Byte* prev) { store<Byte*>(b + kPrevLinkOffset, linkField(prev)); }

// Whether every address of [p, p + bytes) fits in a 48-bit link.
inline bool linkable(const void* p, uint64_t bytes) {
  return (reinterpret_cast<uint64_t>(p) + bytes) <= (kLinkMask + 1);
}

// --- sizes -------------------------------------------------------------------

inline uint64_t roundUp(uint64_t v, uint64_t to) { return (v + to - 1) & ~(to - 1); }

// The block size a request of n bytes needs: n plus the header and tags, at
// least the zone's minimum, rounded up to 32. Computed at 64 bits: a result
// above kMaxBlockSize cannot be represented and is never served.
inline uint64_t requiredSize(uint64_t n, Layout layout, uint32_t minBlockSize) {
  uint64_t need = n + layout.overhead;
  if (need < minBlockSize) need = minBlockSize;
  return roundUp(need, kGranule);
}

// --- chunks ------------------------------------------------------------------

// The largest block a regular chunk of chunkSize bytes holds (0 when the
// chunk is too small to hold its two sentinels).
inline uint32_t blockLimitOf(uint32_t chunkSize) {
  return chunkSize > 2 * kSentinelBytes ? chunkSize - 2 * kSentinelBytes : 0;
}
inline Byte* firstBlock(Byte* chunkBase) { return chunkBase + kSentinelBytes; }
// Whether a regular chunk of chunkSize bytes has room for a block between
// its sentinels (formatChunk makes none in a smaller one).
inline bool chunkHoldsBlock(uint32_t chunkSize) { return chunkSize >= kMinBlock + 2 * kSentinelBytes; }

// Whether the regular chunk at chunkBase, of chunkSize bytes, is wholly
// free: its one block fills it between the sentinels and is free.
inline bool whollyFreeChunk(const Byte* chunkBase, uint32_t chunkSize) {
  if (!chunkHoldsBlock(chunkSize)) return false;
  const Byte* b = chunkBase + kSentinelBytes;
  return isFree(b) && blockSize(b) == blockLimitOf(chunkSize);
}

// Formats a region as one in-use block of the zone: a fresh chunk with its
// two sentinels, or a big chunk's memory without. Returns the block start,
// or null for a region too small to hold a 32-byte block (nothing written).
inline Byte* formatChunk(Byte* region, uint32_t size, uint16_t zone, bool sentinels) {
  if (sentinels ? !chunkHoldsBlock(size) : size < kMinBlock) return nullptr;
  Byte* b = region;
  uint32_t blockBytes = size;
  if (sentinels) {
    store<uint32_t>(region, 0);
    store<uint32_t>(region + size - kSentinelBytes, 0);
    b = firstBlock(region);
    blockBytes = size - 2 * kSentinelBytes;
  }
  setSpareWord(b, kForeignZoneWord);
  writeTags(b, blockBytes, false);
  setRequestedSize(b, 0);
  setZone(b, zone);
  return b;
}

// Zone-zero storage hands out storage that starts with the 8 header bytes of
// a block and has no tag before them: the request plus the header, in
// granules, and the block start the header writer takes for it.
constexpr uint32_t kHeaderBytes = 8;
inline uint64_t zoneZeroBytes(uint64_t n) { return roundUp(n + kHeaderBytes, kGranule); }
inline Byte* blockOfZoneZeroHeader(Byte* header) { return header - kLinkOffset; }

// A B-tree chunk: count node blocks between its two sentinels.
inline uint64_t btreeChunkBytes(uint32_t count, uint64_t nodeBlock) {
  return uint64_t{count} * nodeBlock + 2 * kSentinelBytes;
}

// A fresh big chunk for a block of need bytes: the block fills the whole
// memory, with 8 (workspace) or 16 (global) bytes beyond need.
inline uint64_t bigChunkBytes(uint64_t need, Layout layout) { return need + layout.bodyOffset - kTagBytes; }
static_assert(kWorkspaceLayout.bodyOffset - kTagBytes == 8 && kGlobalLayout.bodyOffset - kTagBytes == 16);

// The node block of a B-tree node of n bytes: n + 32 rounded up to 32,
// computed at 64 bits so that a huge node size is refused, not wrapped.
inline uint64_t nodeBlockSize(uint32_t n) { return roundUp(uint64_t{n} + 32, kGranule); }

}  // namespace qdmm::block
