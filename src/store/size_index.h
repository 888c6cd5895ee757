// The size index: beside each class's free list of an owner, a structure
// that answers the search's question without walking the list.
//
//  - Best-fit classes (those of zones 2-4): the smallest free size >= need;
//    of the blocks of that size, the first met after the rover.
//  - First-fit classes (those of zones 5 and 6): the first member after the
//    rover whose size is >= need.
//
// Members of 64 bytes and more are nodes of intrusive treaps kept in their
// bodies while they are free (store/size_tree.h; the fields' places are the
// second in-block layout of block/block.h). A best-fit class keeps one treap
// per size, ordered by order label, its root in the bin of that size in the
// class's census (store/size_census.h): the census names the size a search
// takes, and the search and every change descend a tree of that size's
// members only, not one of the whole list. A first-fit class keeps one
// treap ordered by the label alone. A best-fit class keeps its index only
// with its census; a class that loses its census drops its index.
// Free 32-byte blocks have no spare byte: they are bits in a bitmap beside
// their chunk (store/small_blocks.h), and the class links the chunks' records
// that hold at least one. A 32-byte exact fit is the walk's as well: the
// first 32-byte member in a short walk after the rover, else the one whose
// label comes first after the rover's among those the bitmaps hold.
//
// A class keeps its index only while its list is long enough to repay the
// upkeep (Policy, below); without one its searches walk the list, and its
// members carry no labels, tree fields or bits.
//
// While kept, every member is labelled (store/order_label.h). The list and its
// rover stay the list primitives' own; these hooks follow each change:
//  - detach(b) while b's head and body are still b's (before its tags or
//    links are rewritten, or another block is written over it);
//  - attach(b) once b's tags, links and label are final;
//  - labelInserted(b) after b was linked in as a new member;
//  - label::set(b, label) for a block that took a member's place.
// Nothing here allocates except create, reserveChunk and keep (which reserves
// through it); nothing here takes a lock (the global pool's callers hold
// globalPoolLock).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "block/block.h"
#include "config/settings.h"
#include "store/free_store.h"
#include "store/size_census.h"
#include "store/size_tree.h"
#include "store/small_blocks.h"

namespace qdmm::sizeindex {

using block::Byte;

// The fit a class is searched with: the B-tree classes serve zones 5 and 6.
inline Fit fitOf(int cls) { return cls == kLargeBtree || cls == kSmallBtree ? Fit::kFirst : Fit::kBest; }

struct ClassIndex {
  Byte* root;             // treap root; null when no member has 64 bytes or more
  ChunkRecord* with32;    // first record with a free 32-byte block; null when none
  uint64_t members;       // members attached: the list's length while the index is kept
  uint64_t chunkBytes;    // bytes of the class's reserved chunks
  Fit fit;
};

// When a class keeps its index. On a short list the walk finds the block in
// fewer steps than the index's upkeep costs, so a class starts without an
// index and searches by walking its list. Each walk adds the members it
// passed beyond `rent` to the class's debt (and pays off `rent` less what it
// passed): rent is the walk length from which the index won in wall time
// (docs/internals.md). Once the debt passes what building the index costs,
// `buildBase + buildPerMember * steps` (steps: the members the walk passed,
// a lower bound of the list's length), the index is built from the list and
// kept; it is dropped again when the list falls below `dropBelow` members.
// A list that is walked only in short
// stretches never pays for an index; one whose walks are long pays for its
// build within a few searches, and from then on no search walks it.
//
// The size census (store/size_census.h) comes first and costs far less: a
// best-fit class whose walk passes more than `censusFrom` members counts
// its sizes from then on, and its walks go straight to the size they take.
// It is dropped only when the class has no chunk left. The tree is built on
// top of it by the debt above, for lists whose walks stay long even so.
//
// Once kept, the debt is the index's own: every list change that descends
// the tree adds `changeCost`, every search it answers pays off `rent` (a
// walk would have cost at least that, or the index would not have been
// built). When that debt passes the cost of building the index again, the
// index is dropped and the class walks: a list changed far more often than
// it is searched (a program giving back everything it holds) stops paying
// for a tree whose every change is a descent through scattered blocks.
struct Policy {
  uint32_t rent;
  uint32_t buildBase;
  uint32_t buildPerMember;
  uint32_t dropBelow;
  uint32_t censusFrom;
  uint32_t changeCost;
};
inline constexpr Policy kDefaultPolicy{64, 256, 2, 16, 8, 16};
// The policy every owner follows; tests change it to keep or drop an index
// sooner.
extern Policy g_policy;

struct SizeIndex {
  // First, so that the search and the list changes of a class that keeps no
  // index read nothing else: bit c says class c keeps its index, and
  // searchDebt[c] is what class c's walks have cost beyond it (Policy).
  uint32_t indexedClasses;
  uint32_t countedClasses;  // bit c: class c keeps its size census (census[c].level0 is set exactly
                            // then); here so that a list change reads one line for both flags
  uint64_t searchDebt[kClassCount];
  census::Census census[kClassCount];
  ClassIndex cls[kClassCount];
  ChunkRecord** chunks;   // every reserved chunk's record, by base address
  uint32_t chunkCount;
  uint32_t chunkCapacity;
  uint64_t relabelled;    // members relabelled so far (a figure for the benchmarks)
  ChunkRecord* spare;     // records of chunks that left, kept for the next chunk of their size
};

// Whether class cls keeps its index: the tree, the bitmaps and the labels
// hold every member of its list. A class that keeps none has no member
// attached and no member counted, and its members' labels mean nothing.
inline bool kept(const SizeIndex& x, int cls) { return (x.indexedClasses >> cls & 1u) != 0; }

// Whether class cls keeps its size census: census[cls] counts every member.
inline bool counted(const SizeIndex& x, int cls) { return (x.countedClasses >> cls & 1u) != 0; }

// Makes the census of best-fit class cls from its list, which it walks once
// checking every member as the walk does; false, with no census, when a
// member is damaged or the memory cannot be had.
bool countSizes(SizeIndex& x, FreeStore& s, int cls, uint32_t limit);
// The class stops counting: its census is freed.
void dropCensus(SizeIndex& x, int cls);
// A regular chunk of size bytes arrives in class cls (before its block is
// listed) or leaves it (after its block left the list). A census that
// cannot grow for an arriving chunk is dropped; one whose class has no
// chunk left goes too.
void chunkArrives(SizeIndex& x, int cls, uint32_t size);
void chunkLeaves(SizeIndex& x, int cls, uint32_t size);

// The cost of building the index of a list of that many members: the bound
// of both debts.
inline uint64_t buildCost(uint64_t members) { return g_policy.buildBase + g_policy.buildPerMember * members; }

// The walk of a class that keeps no index passed steps members (a walk that
// met no exact fit passed them all): true when the class should build its
// index now.
inline bool owesIndex(SizeIndex& x, int cls, uint64_t steps) {
  const uint64_t rent = g_policy.rent;
  uint64_t& debt = x.searchDebt[cls];
  if (steps <= rent) [[likely]] {
    if (debt != 0) debt -= std::min(debt, rent - steps);
    return false;
  }
  debt += steps - rent;
  return debt > buildCost(steps);
}

// A list change of a class that keeps its index descended the tree: true
// when its upkeep has cost more than building it again would, and the class
// should drop it now.
inline bool upkeepOverdrawn(SizeIndex& x, int cls) {
  uint64_t& debt = x.searchDebt[cls];
  debt += g_policy.changeCost;
  return debt > buildCost(x.cls[cls].members);
}
// The index answered a search of class cls.
inline void searchAnswered(SizeIndex& x, int cls) {
  uint64_t& debt = x.searchDebt[cls];
  debt -= std::min<uint64_t>(debt, g_policy.rent);
}

// A new, empty index for one owner; null when the memory cannot be had.
SizeIndex* create();
// Frees the index and every chunk record, whatever the lists hold.
void destroy(SizeIndex* x);
// The same for an index that lives in its owner's record (the global pool):
// init makes it empty, clear frees its chunk records and makes it empty again.
void init(SizeIndex& x);
void clear(SizeIndex& x);

// Makes room for a regular chunk of cls about to be assigned to the owner:
// its record and bitmap. False, with nothing changed, when the memory cannot
// be had or the class would pass what the labels can order (128 GiB).
bool reserveChunk(SizeIndex& x, int cls, Byte* base, uint32_t size);
// The chunk leaves the owner; none of its blocks is attached any more.
void dropChunk(SizeIndex& x, Byte* base);
// The bytes of side storage the index holds now (records, bitmaps, the
// record array and the index itself).
uint64_t sideBytes(const SizeIndex& x);
// The side bytes one chunk of size bytes costs.
uint64_t chunkSideBytes(uint32_t size);

// Builds the index of cls from its list, which it walks once from the
// listHead: each member gets an evenly spaced label and its place in the
// tree or its chunk's bitmap, and each of the class's chunks its record.
// Every member is checked as the walk does; a damaged one, or records that
// cannot be had, leave the class without an index and answer false.
bool keep(SizeIndex& x, FreeStore& s, int cls, uint32_t limit);
// Drops the index of cls: the tree is forgotten and the bitmaps cleared; the
// list and its rover stay as they are.
void drop(SizeIndex& x, int cls);

void labelInserted(SizeIndex& x, int cls, Byte* head, Byte* b);
void attach(SizeIndex& x, int cls, Byte* b);
// Returns b's label, for the block that takes b's place in the list.
uint32_t detach(SizeIndex& x, int cls, Byte* b);

// The member the search takes for need bytes (need >= 32), or null when none
// fits. head is the class's listHead, rover its rover member, limit its
// block limit. Every tree node passed is checked first; a damaged one sets
// *damaged and answers null. Changes nothing.
Byte* findBest(const SizeIndex& x, int cls, Byte* head, Byte* rover, uint32_t need, uint32_t limit,
               bool* damaged = nullptr);
Byte* findFirst(const SizeIndex& x, int cls, Byte* head, Byte* rover, uint32_t need, uint32_t limit,
                bool* damaged = nullptr);

// Checks, before a list change writes anything, every node of the tree that
// the hooks will follow or rewrite; false when one is damaged (see
// size_index.cpp for which nodes). limit is the class's block limit.
//  - canDetach: detach(b) of b as it is now;
//  - canAttach: attach of b with size bytes at pos in label order (pos: the
//    label b keeps, or the label of the member it will follow + 1).
bool canDetach(const SizeIndex& x, int cls, const Byte* b, uint32_t limit);
bool canAttach(const SizeIndex& x, int cls, const Byte* b, uint32_t size, uint64_t pos, uint32_t limit);

// Where canAttach found that b goes: for a tree node, the node it hangs below
// and on which side; for a 32-byte block, its chunk's record. A list change
// that links a new member and changes no other member's node in between
// (labels may be spread: they keep their order) attaches it there without a
// second descent.
struct Slot {
  Byte* above;          // null: b becomes the root
  ChunkRecord* record;  // for a 32-byte block
  bool right;
};
bool canAttach(const SizeIndex& x, int cls, const Byte* b, uint32_t size, uint64_t pos, uint32_t limit, Slot& slot);
void attachAt(SizeIndex& x, int cls, Byte* b, const Slot& slot);

// A member whose size changes in place (a split keeps its low part, a merge
// with its lower neighbour grows it): in a first-fit class it keeps its node,
// and only its key and the subtree maxima above it change; in a best-fit
// class it keeps its node only when its size stays, since every size has a
// tree of its own. rekey checks every node it follows or rewrites before it
// writes any, then: kInPlace, m's node now holds size (m's tags are the
// caller's to rewrite); kReenter, nothing written, m must be detached and
// attached instead (m or the new size below 64 bytes, or a best-fit size
// that changes); kDamaged, nothing written, a node is damaged.
enum class Rekey : uint8_t { kInPlace, kReenter, kDamaged };
Rekey rekey(SizeIndex& x, int cls, Byte* m, uint32_t size, uint32_t limit);

// "" when the index and the list of cls agree: every member labelled in
// order with equal head and tail spareWords, and attached exactly once under
// its own size; nothing else attached. Otherwise the first disagreement.
std::string verify(const SizeIndex& x, FreeStore& s, int cls);

}  // namespace qdmm::sizeindex
