// A small owner in the real block format for the size index's tests and
// benchmark: chunks from the process heap, formatted with sentinels, carved,
// released with merges, resized in place and handed back the way carve.*
// does it, calling the size index's hooks at each list change. Every search
// is answered twice, by the index and by the linear walk the allocators have
// always used, so that callers can compare the two.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "block/block.h"
#include "pools/chunk_descriptor.h"
#include "store/free_store.h"
#include "store/order_label.h"
#include "store/size_index.h"
#include "store/zone_table.h"

namespace qdmm::test {

using block::Byte;

struct HeapShape {
  uint32_t chunkSize[kClassCount];  // bytes per regular chunk of each class
  uint32_t minBlock[kZoneCount];    // each zone's minBlockSize (zones 5, 6: the node block)
};

// Perm and Temp chunks of perm and temp bytes; B-tree chunks of count node
// blocks each.
inline HeapShape shapeOf(uint32_t perm, uint32_t temp, uint32_t largeNode, uint32_t largeCount, uint32_t smallNode,
                         uint32_t smallCount) {
  HeapShape s{};
  s.chunkSize[kPerm] = perm;
  s.chunkSize[kTemp] = temp;
  s.chunkSize[kLargeBtree] = largeNode * largeCount + 16;
  s.chunkSize[kSmallBtree] = smallNode * smallCount + 16;
  for (unsigned z = 0; z < kZoneCount; ++z) s.minBlock[z] = 32;
  s.minBlock[5] = largeNode;
  s.minBlock[6] = smallNode;
  return s;
}

// Today's search after the rover, step for step as carve::findBlock walks the
// list, answering the member it would take (the caller has already replaced
// a B-tree zone's need by the node block size). Null: nothing fits, or a
// damaged member was met.
inline Byte* walkSearch(FreeStore& s, unsigned zone, uint32_t need, uint32_t limit) {
  using namespace block;
  const bool btree = isBtreeZone(zone);
  const int cls = s.zones.zone[zone].chunkClass;
  Byte* const listHead = freelist::head(s, cls);
  Byte* const start = freelist::roverMember(s, cls);
  Byte* best = nullptr;
  uint32_t bestSize = UINT32_MAX;
  Byte* member = start;
  do {
    member = nextMember(member);
    const uint32_t word = sizeWord(member);
    const uint32_t size = sizeOf(word);
    if (size < kMinBlock || size > limit || sizeWord(tailOf(member, size)) != word) {
      if (member == listHead) continue;
      return nullptr;
    }
    if (size == need) return member;
    if (size > need && size < bestSize) {
      best = member;
      bestSize = size;
      if (btree) break;
    }
  } while (member != start);
  return best;
}

class IndexedHeap {
 public:
  struct Chunk {
    Byte* base;
    uint32_t size;
    int cls;
    bool seenWholeFree;
    ChunkDescriptor* entry;  // its entry in the chunk map, which bounds every link the lists follow
  };
  struct Search {
    Byte* walked;   // the walk's answer
    Byte* indexed;  // the index's answer
    Byte* block;    // the block handed out (from the index's answer), null when none
    std::string disagreement; // "" when the answers agree
  };

  // global: in-use blocks get the global header (an owner word at +16) and
  // their bodies are overwritten, as callers do, so that nothing of a block's
  // free days survives its use.
  explicit IndexedHeap(const HeapShape& shape, bool global = false);
  ~IndexedHeap();
  IndexedHeap(const IndexedHeap&) = delete;
  IndexedHeap& operator=(const IndexedHeap&) = delete;

  bool ok() const { return index_ != nullptr; }
  // Whether each search also walks the list (on by default; the benchmark
  // turns it off to replay long traces).
  void walkToo(bool on) { walk_ = on; }
  FreeStore& store() { return store_; }
  sizeindex::SizeIndex& index() { return *index_; }
  const std::vector<Chunk>& chunks() const { return chunks_; }
  uint32_t limitOf(int cls) const { return block::blockLimitOf(shape_.chunkSize[cls]); }
  int classOf(unsigned zone) const { return store_.zones.zone[zone].chunkClass; }
  uint32_t minBlock(unsigned zone) const { return store_.zones.zone[zone].minBlockSize; }
  uint64_t chunkBytes() const;

  // A fresh chunk of the zone's class, formatted and released into its list;
  // false when the index could not reserve its side storage (nothing changed).
  bool addChunk(unsigned zone);
  // Searches for a block of need bytes (a multiple of 32, at most the class's
  // limit) and carves it from the index's answer, as FindBlock does.
  Search get(unsigned zone, uint32_t need);
  // Releases a block in use, merging and handing back a wholly free chunk.
  void release(Byte* b);
  // Resizes a block in use in place to need bytes; false when it would move.
  bool resize(Byte* b, uint32_t need);
  // "" when every list, its rover and the index agree.
  std::string check();

 private:
  // What the list primitives do after each change of a class that counts
  // its sizes: the census follows (sizes out, then in).
  void recount(int cls, uint32_t gone, uint32_t alsoGone, uint32_t came);
  void listAfterRover(int cls, Byte* b);
  void takeWhole(int cls, Byte* member);
  void returnIfWhollyFree(int cls, Byte* listed);
  static void freeChunk(const Chunk& c);

  HeapShape shape_;
  bool global_;
  bool walk_ = true;
  FreeStore store_{};
  sizeindex::SizeIndex* index_;
  std::vector<Chunk> chunks_;
  std::string censusFault_;  // the first change the census refused
};

}  // namespace qdmm::test
