// The block algorithms that the workspace allocator and the global pool
// share: search and carve, release with merging, and resize in place. They
// work on block starts and report what they found; the callers turn that into
// their own codes, error routes and locking.
//
// Damage detection: every block an operation is about to change is checked
// first (the candidate a search hands out or splits, the released block, the
// neighbours a release or resize merges with, and the list links, index
// nodes and labels each list change follows or rewrites). An operation that
// finds damage changes nothing. A search that walks its list checks every
// member it passes; one that asks its class's size index meets no other
// member, so damage in a member it does not take is found by the operation
// that touches that member, or by the checker.
#pragma once

#include <cstdint>

#include "pools/chunk_descriptor.h"
#include "pools/chunk_map.h"
#include "pools/common_pool.h"
#include "services/checking.h"
#include "store/free_list.h"
#include "store/owner.h"
#include "store/size_index.h"
#include "store/store_check.h"
#include "store/zone_table.h"

namespace qdmm::carve {

using block::Byte;

// The search, the release and their helpers are defined inline below: they
// are the allocators' fast path, and each entry compiles them into one
// function with its own checks.

namespace detail {

// A free block's size lies between 32 and its class's blockLimit. Anything
// else is damage; testing it first keeps a corrupted size from sending the
// tail check outside the chunk. The walk tests every member it passes this
// way; a block about to be changed must also be a whole number of granules.
inline bool plausibleMemberSize(uint32_t size, uint32_t limit) {
  return size >= block::kMinBlock && size <= limit;
}
using block::plausibleFreeSize;

// The tags of a free block met through a tag or a link: the size plausible
// and the tail tag's sizeWord a copy of the head's. The list change that
// rewrites the block's links checks them.
inline bool soundFreeTags(const Byte* b, uint32_t word, uint32_t limit) {
  const uint32_t size = block::sizeOf(word);
  return plausibleFreeSize(size, limit) && block::sizeWord(block::tailOf(b, size)) == word;
}

// The free lower neighbour of b, read from the tail tag that ends right
// before b (tail word lowerWord, which carries the free mark); null when it
// is not sound. It keeps its place in the list, so no list change checks its
// links: this checks the one the merge follows, to its predecessor, where
// the rover goes. Its link to its successor is neither followed nor
// rewritten (a member absorbed above it checks its own links both ways); the
// change that next follows it checks it. Loading that successor here would
// cost such a release one more cache miss.
inline Byte* soundLowerNeighbour(const FreeStore& s, const Byte* chunkStart, Byte* b, uint32_t lowerWord,
                                 uint32_t limit) {
  const uint32_t size = block::sizeOf(lowerWord);
  // A size that would put the neighbour below its chunk's first block is
  // damage (an overrun into the tail tag), found before its head is read.
  if (!plausibleFreeSize(size, limit) || static_cast<uint64_t>(b - chunkStart) < size) return nullptr;
  Byte* lower = b - size;
  if (block::sizeWord(lower) != lowerWord || !freelist::linkedBackward(s, lower)) return nullptr;
  return lower;
}

// Hands a member out whole: it leaves the list (the rover goes to its
// predecessor) and its tags lose the free mark. Null, nothing changed, when
// its links or index nodes are damaged.
inline Byte* takeWhole(FreeLists l, int cls, Byte* member) {
  if (!freelist::take(l, cls, member)) [[unlikely]]
    return nullptr;
  block::setSpareWord(member, block::kForeignZoneWord);
  block::writeTags(member, block::blockSize(member), false);
  return member;
}

// What the walk of a list that keeps no index met.
struct Walked {
  Byte* member;    // the member the search takes; null when none fits
  uint64_t steps;  // members passed
  bool damaged;    // a member passed is damaged (member is null then)
};

// The search of a class that keeps no index: a walk of the list from the
// member after the rover round to the rover, which checks every member it
// passes. An exact fit ends it; else the smallest member above need, the
// first met on ties (best fit), or in the B-tree classes the first member of
// at least need (first fit).
inline Walked walk(Byte* listHead, Byte* rover, uint32_t need, uint32_t limit, bool firstFit) {
  using namespace block;
  // bestSize starts above every plausible size, so "smaller than the best"
  // needs no test for "no best yet".
  Byte* best = nullptr;
  uint32_t bestSize = UINT32_MAX;
  uint64_t steps = 0;
  Byte* member = rover;
  do {
    member = nextMember(member);
    ++steps;
    const uint32_t word = sizeWord(member);
    const uint32_t size = sizeOf(word);
    if (!plausibleMemberSize(size, limit) || sizeWord(tailOf(member, size)) != word) [[unlikely]] {
      // The listHead reads as size 0 and is passed over; anything else that
      // fails here is damage.
      if (member == listHead) continue;
      return {nullptr, steps, true};
    }
    if (size == need) return {member, steps, false};
    if (size > need && size < bestSize) {
      best = member;
      bestSize = size;
      if (firstFit) break;
    }
  } while (member != rover);
  return {best, steps, false};
}

// The search of a best-fit class that keeps its size census: the census
// names the size the walk would take (the smallest at least need), and the
// walk goes from the rover to the first member of that size, checking every
// member it passes as the plain walk does. The rover itself comes last in
// that order: when it is the only member of the size, it is the answer
// without a step. A census that names a size the list does not hold is
// damage.
inline Walked guidedWalk(const census::Census& c, Byte* listHead, Byte* rover, uint32_t need, uint32_t limit) {
  using namespace block;
  const uint32_t target = census::atLeast(c, need);
  if (target == 0) return {nullptr, 0, false};
  if (rover != listHead && blockSize(rover) == target && census::countOf(c, target) == 1) {
    if (!soundFreeBlock(rover, limit)) [[unlikely]]
      return {nullptr, 0, true};
    return {rover, 0, false};
  }
  // The first member of the target size is the plain walk's exact fit for
  // it, met after the same members, each checked the same way.
  Walked walked = walk(listHead, rover, target, limit, false);
  if (!walked.damaged && (walked.member == nullptr || blockSize(walked.member) != target)) [[unlikely]]
    walked = {nullptr, walked.steps, true};
  return walked;
}

// A walk of a best-fit class that keeps no census passed more than
// censusFrom members: the class counts its sizes from now on, when the
// memory can be had (carve.cpp).
void startCensus(FreeLists l, int cls, uint32_t limit);

// The member the size index answers for need bytes, checked before it is
// handed out or split: a plausible size of at least need, the free mark, and
// a tail that copies the head (carve.cpp).
struct Candidate {
  Byte* member;  // null when none fits
  bool damaged;
};
Candidate askIndex(FreeLists l, int cls, Byte* rover, uint32_t need, uint32_t limit, bool firstFit);

// The walk of a class that keeps no index passed steps members: whether
// that goes on the class's debt (a walk longer than the rent, or any walk
// of an owner that has an index, which may hold a debt to pay off). The
// short walks of an owner without an index, the common case, cost a compare.
inline bool owesIndex(FreeLists l, int cls, uint64_t steps) {
  if (*l.slot == nullptr) return steps > sizeindex::g_policy.rent;
  return sizeindex::owesIndex(**l.slot, cls, steps);
}
// The slow part: the owner's index is made if it has none (a failure leaves
// the class walking), the walk's excess goes on the debt, and a debt past
// the build's cost builds the class's index (carve.cpp).
void noteLongWalk(FreeLists l, int cls, uint64_t steps, uint32_t limit);

}  // namespace detail

enum class Found { kBlock, kNone, kDamaged, kTooLargeForNode };

struct FindResult {
  Found status;
  Byte* block;  // with kBlock: the block taken off the list, marked in use
};

// Searches the free list of the zone's class after its rover (by a walk of
// the list, guided by the class's size census when it keeps one, or, in a
// class that keeps its size index, by asking the index which member the walk
// would meet): exact fit first, else best fit (first
// met wins ties) in zones 2..4, first fit in the B-tree zones 5 and 6, where
// every block has the node block size: need is
// checked against nodeLimit (the global table's minimum) and replaced by the
// owner's own minimum. A found block larger than need is split: its high end
// is handed out, the low end stays free in place; a remainder below the
// zone's minimum goes out with the block. Moves the rover to the latest
// change. Changes nothing when it answers anything but kBlock.
[[gnu::always_inline]] inline FindResult findBlock(FreeLists l, unsigned zone, uint32_t need, uint32_t nodeLimit) {
  using namespace block;
  FreeStore& s = l.store;
  const bool btree = isBtreeZone(zone);
  if (btree) {
    // An owner set up before the B-tree classes were sized kept a node block
    // size of 0: it has no node size to serve, and carving "need = 0" would
    // hand out a block of 0 bytes at the end of a free block.
    if (need > nodeLimit || s.zones.zone[zone].minBlockSize == 0) return {Found::kTooLargeForNode, nullptr};
    need = s.zones.zone[zone].minBlockSize;
  }
  const int cls = s.zones.zone[zone].chunkClass;
  Byte* const listHead = freelist::head(s, cls);
  Byte* const rover = freelist::roverMember(s, cls);
  const uint32_t limit = blockLimitOfClass(cls);

  Byte* best;
  uint32_t bestSize;
  if (!freelist::kept(l, cls)) [[likely]] {
    const sizeindex::SizeIndex* counting = btree ? nullptr : freelist::counting(l, cls);
    const detail::Walked walked = counting != nullptr
                                      ? detail::guidedWalk(counting->census[cls], listHead, rover, need, limit)
                                      : detail::walk(listHead, rover, need, limit, btree);
    if (walked.damaged) [[unlikely]]
      return {Found::kDamaged, nullptr};
    // Counting changes no list, rover or size either.
    if (counting == nullptr && !btree && walked.steps > sizeindex::g_policy.censusFrom) [[unlikely]]
      detail::startCensus(l, cls, limit);
    // Building the index changes no list, rover or size: the walk's answer
    // stands, and the changes below keep the new index in step.
    if (detail::owesIndex(l, cls, walked.steps)) [[unlikely]]
      detail::noteLongWalk(l, cls, walked.steps, limit);
    best = walked.member;
    if (best == nullptr) return {Found::kNone, nullptr};
    // The walk checked the candidate's size and tail as it passed it.
    bestSize = blockSize(best);
    if (bestSize % kGranule != 0) [[unlikely]]
      return {Found::kDamaged, nullptr};
  } else {
    const detail::Candidate c = detail::askIndex(l, cls, rover, need, limit, btree);
    if (c.damaged) [[unlikely]]
      return {Found::kDamaged, nullptr};
    sizeindex::searchAnswered(l.index(), cls);
    if (c.member == nullptr) return {Found::kNone, nullptr};
    best = c.member;
    bestSize = blockSize(best);
  }

  const uint32_t rem = bestSize - need;
  if (rem < s.zones.zone[zone].minBlockSize) {
    Byte* taken = detail::takeWhole(l, cls, best);
    if (taken != nullptr) QDMM_EXPENSIVE_CHECK(check::owner(s, *l.slot));
    return {taken != nullptr ? Found::kBlock : Found::kDamaged, taken};
  }

  // Split: best keeps its first rem bytes, free and in place; the high end
  // becomes the new block.
  if (!freelist::resize(l, cls, best, rem, freelist::RoverTo::kMember)) [[unlikely]]
    return {Found::kDamaged, nullptr};
  Byte* carved = best + rem;
  setSpareWord(carved, kForeignZoneWord);
  writeTags(carved, need, false);
  QDMM_EXPENSIVE_CHECK(check::owner(s, *l.slot));
  return {Found::kBlock, carved};
}

// kBig: the block is larger than a regular chunk holds (or sits in a big
// chunk made before its class was sized); the caller gives its big chunk
// back. Every answer but kDone and kBig changed nothing.
enum class Released { kDone, kBadZone, kAlreadyFree, kDamaged, kBig };

// Releases an in-use block whose zone and tags were checked, and which lies
// wholly inside its chunk's blocks (from chunkStart on, up to the end
// sentinel): merges it with free neighbours and puts the result on the
// class's list. Returns the block that is on the list now (merged or not),
// or null, having changed nothing, when a neighbour it would merge with or a
// link it would rewrite is damaged.
[[gnu::always_inline]] inline Byte* releaseBlock(FreeLists l, int cls, uint32_t limit, const Byte* chunkStart,
                                                 Byte* b) {
  using namespace block;
  const uint32_t size = blockSize(b);
  const uint32_t lowerWord = lowerTailWord(b);
  Byte* lower = nullptr;
  if (freeMark(lowerWord)) {
    lower = detail::soundLowerNeighbour(l.store, chunkStart, b, lowerWord, limit);
    if (lower == nullptr) [[unlikely]]
      return nullptr;
  }
  Byte* const upper = b + size;
  const uint32_t upperWord = sizeWord(upper);
  const bool upperFree = freeMark(upperWord);
  if (upperFree && !detail::soundFreeTags(upper, upperWord, limit)) [[unlikely]]
    return nullptr;

  // Everything above only read. The first write below is a list change,
  // which checks the links it rewrites and writes nothing when they are
  // damaged; the writes after it cannot fail.
  if (lower == nullptr && !upperFree) {
    if (!freelist::insertAfterRover(l, cls, b, size, zone(b))) [[unlikely]]
      return nullptr;
    return b;
  }

  if (lower == nullptr) {
    if (!freelist::substitute(l, cls, upper, b, size + sizeOf(upperWord), zone(b), freelist::RoverTo::kPredecessor))
        [[unlikely]]
      return nullptr;
    return b;
  }
  const uint32_t mergedSize = blockSize(lower) + size + (upperFree ? sizeOf(upperWord) : 0);
  if (!freelist::resize(l, cls, lower, mergedSize, freelist::RoverTo::kPredecessor, upperFree ? upper : nullptr))
      [[unlikely]]
    return nullptr;
  // The released block's own head is marked free even inside the merged
  // block, so that releasing it again is refused as already free rather than
  // read as a live block.
  store<uint32_t>(b, makeSizeWord(size, true));
  return lower;
}

// The part of returnChunkIfWhollyFree that runs when the chunk is wholly free.
// It takes the owner's parts one by one, so that an entry which inlines the
// release never builds the whole Owner for this rare path.
void returnWhollyFreeChunk(FreeStore& s, sizeindex::SizeIndex** index, std::atomic<uint32_t>* section, sltsmx* lock,
                           ChunkDescriptor** kept, int cls, Byte* listed, ChunkDescriptor* d);

// A chunk about to leave its owner is no longer the one the owner keeps of
// its class (kept: Owner::kept, null for an owner that keeps none; d null:
// nothing to do).
void unkeep(ChunkDescriptor** kept, int cls, const ChunkDescriptor* d);

// Gives the owner's regular chunk d back (to its common pool, or to the OS
// when its size is no longer its class's: ReturnChunk) when none of its
// blocks is in use: listed, the one block that fills it, leaves class cls's
// list first (null: the chunk is too small to have held one), and the
// chunk's side storage leaves the index. False, with nothing changed, when
// that list change finds damage. The caller holds what guards the lists.
bool giveBackChunk(FreeStore& s, sizeindex::SizeIndex** index, std::atomic<uint32_t>* section, int cls, Byte* listed,
                   ChunkDescriptor* d);

// After releaseBlock: when the listed block fills its whole chunk d (its
// size is the class's blockLimit), the first time the chunk is seen wholly
// free it is kept and marked; after that the block leaves the list and the
// chunk goes back to its common pool through ReturnChunk.
inline void returnChunkIfWhollyFree(const Owner& owner, int cls, Byte* listed, uint32_t limit, ChunkDescriptor* d) {
  if (block::blockSize(listed) != limit) [[likely]]
    return;
  // The chunk its sub-pool keeps (its only one of the class, see handOut)
  // stays while the class is not low: a thread that takes and gives back
  // one block at a time comes here on every release.
  if (owner.kept != nullptr && owner.kept[cls] == d && g_pools.lowMemory[cls].load(std::memory_order_relaxed) == 0)
    return;
  returnWhollyFreeChunk(*owner.store, owner.index, owner.section, owner.lock, owner.kept, cls, listed, d);
}

// Whether [b, b + size) lies between the sentinels of regular chunk d.
inline bool insideChunk(const ChunkDescriptor* d, const Byte* b, uint32_t size) {
  const Byte* first = block::firstBlock(d->base);
  return b >= first && static_cast<uint64_t>(b - first) + size <= block::blockLimitOf(d->size);
}

// The owner's regular chunk that holds the block [b, b + size) between its
// sentinels; null when no chunk of the module does, when another owner
// holds it, when it is a big chunk, or when the block reaches outside it.
inline ChunkDescriptor* regularChunkHolding(const Owner& o, const Byte* b, uint32_t size) {
  ChunkDescriptor* d = chunkmap::find(b);
  return d != nullptr && !d->big && heldBy(d, o.chunkOwner, o.chunkTag) && insideChunk(d, b, size) ? d : nullptr;
}

// The release both pools share, given the block start: a zone-0 block is
// left alone; a zone outside 2..6 is refused; so is a free block; a block in
// no chunk the owner holds (another owner's, or no chunk of the module's) is
// refused as damage before anything but its header is read; a big block is
// answered kBig for the caller to free with its chunk; a block whose size or
// tags are damaged or reach outside its chunk, or whose neighbours or list
// links are, is refused; anything else is merged, listed, and its chunk
// handed back when it is wholly free again. Changes nothing when it answers
// a refusal; the caller turns the refusal into its own code on its own
// route.
[[gnu::always_inline]] inline Released release(const Owner& owner, Byte* b) {
  using namespace block;
  FreeStore& s = *owner.store;
  const uint16_t z = zone(b);
  if (z == 0) return Released::kDone;  // zone-zero storage belongs to ZoneZeroStorage
  if (z < 2 || z >= kZoneCount) return Released::kBadZone;
  const uint32_t word = sizeWord(b);
  // A second release, whoever's block it was (its chunk may have gone back
  // to its common pool with the first).
  if (freeMark(word)) return Released::kAlreadyFree;
  ChunkDescriptor* const d = chunkmap::find(b);
  if (d == nullptr || !heldBy(d, owner.chunkOwner, owner.chunkTag)) [[unlikely]]
    return Released::kDamaged;
  if (d->big) return d->base == b ? Released::kBig : Released::kDamaged;
  const int cls = s.zones.zone[z].chunkClass;
  if (d->chunkClass != cls) [[unlikely]]
    return Released::kDamaged;
  const uint32_t limit = blockLimitOfClass(cls);
  const uint32_t size = sizeOf(word);
  // A size below 32 would send the tail check before the block, one beyond
  // the chunk past its end; such a "block" is not one the owner handed out.
  // (A size off the granule is not refused here: the fresh block of a
  // B-tree chunk sized by its node count, before FSBTREESIZE, is one.)
  if (size < kMinBlock || !insideChunk(d, b, size) || !tagsAgree(b)) return Released::kDamaged;
  Byte* listed = releaseBlock({s, owner.index}, cls, limit, firstBlock(d->base), b);
  if (listed == nullptr) [[unlikely]]
    return Released::kDamaged;
  returnChunkIfWhollyFree(owner, cls, listed, limit, d);
  QDMM_EXPENSIVE_CHECK(check::owner(s, *owner.index));
  return Released::kDone;
}

enum class Resized { kInPlace, kMove, kDamaged };

// Resizes an in-use regular block in place to need bytes (need <= limit):
// grows into a free upper neighbour or shrinks and gives the tail back. On
// kInPlace the tags are rewritten (requestedSize is the caller's); on kMove
// and kDamaged (the upper neighbour, or a list link the change would rewrite,
// is damaged) nothing changed.
Resized resizeInPlace(FreeLists l, int cls, Byte* b, uint32_t need, uint32_t minBlockSize);

}  // namespace qdmm::carve
