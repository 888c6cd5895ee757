/*
 * Keeps four records of the same free blocks in step: the circular list with its rover, the order
 * labels, the size index and the census of sizes. A block leaves the index through detach while
 * its old size and links still stand, then the list and tags change, then attach puts it back
 * under its new size, and recount tells the census. Searches, releases and resizes all follow that
 * order. Faults are gathered as text, per search in get and for the whole heap in check, so a test
 * can report them.
 */
#include "indexed_heap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pools/chunk_map.h"

namespace qdmm::test {

using namespace block;
namespace si = sizeindex;

// create may yield null, so the classes are set up for indexing only when it did not; callers ask
// ok() before they use the index.
IndexedHeap::IndexedHeap(const HeapShape& shape, bool global)
    : shape_(shape), global_(global), index_(si::create()) {
  for (int c = 0; c < kClassCount; ++c) freelist::init(store_, c);
  initZoneTable(store_.zones, shape.minBlock[5], shape.minBlock[6]);
  for (unsigned z = 0; z < kZoneCount; ++z) store_.zones.zone[z].minBlockSize = shape.minBlock[z];
  // This heap drives the index's hooks itself: every class keeps its index
  // from the start, whatever its length.
  if (index_ != nullptr)
    for (int c = 0; c < kClassCount; ++c) si::keep(*index_, store_, c, limitOf(c));
}

IndexedHeap::~IndexedHeap() {
  si::destroy(index_);
  for (const Chunk& c : chunks_) freeChunk(c);
}

// The map entry goes first, while the descriptor it refers to still exists.
void IndexedHeap::freeChunk(const Chunk& c) {
  chunkmap::remove(c.entry);
  delete c.entry;
  delete[] c.base;
}

uint64_t IndexedHeap::chunkBytes() const {
  uint64_t bytes = 0;
  for (const Chunk& c : chunks_) bytes += c.size;
  return bytes;
}

bool IndexedHeap::addChunk(unsigned zone) {
  const int cls = classOf(zone);
  const uint32_t size = shape_.chunkSize[cls];
  Byte* base = new Byte[size];
  auto* entry = new ChunkDescriptor{};
  entry->base = base;
  entry->size = size;
  if (!chunkmap::add(entry)) {
    delete entry;
    delete[] base;
    return false;
  }
  // Side storage is reserved before the chunk reaches any list, so a refusal here has only the map
  // entry and the memory to undo.
  if (!si::reserveChunk(*index_, cls, base, size)) {
    freeChunk({base, size, cls, false, entry});
    return false;
  }
  // A class whose last chunk went lost its census and with it its index:
  // it keeps them again, then counts the new chunk's bytes.
  if (!si::kept(*index_, cls)) si::keep(*index_, store_, cls, limitOf(cls));
  si::chunkArrives(*index_, cls, size);
  chunks_.push_back({base, size, cls, false, entry});
  // FormatChunk: two zero sentinels around one block in use, then its release.
  block::store<uint32_t>(base, 0);
  // The zero words read as neighbours in use, which stops release from merging past either end of
  // the chunk.
  block::store<uint32_t>(base + size - kSentinelBytes, 0);
  Byte* b = firstBlock(base);
  block::store<uint32_t>(b + 4, 0);
  writeTags(b, blockLimitOf(size), false);
  setRequestedSize(b, 0);
  setZone(b, static_cast<uint16_t>(zone));
  release(b);
  return true;
}

// Sizes that do not apply are passed as 0. Only the first refusal is kept, and check reports it
// later.
void IndexedHeap::recount(int cls, uint32_t gone, uint32_t alsoGone, uint32_t came) {
  if (!si::counted(*index_, cls)) return;
  if (!census::change(index_->census[cls], gone, alsoGone, came) && censusFault_.empty())
    censusFault_ = "the census refused a change of class " + std::to_string(cls);
}

// The label depends on the block's place in the list and the index on the label, hence link,
// label, attach.
void IndexedHeap::listAfterRover(int cls, Byte* b) {
  freelist::insertAfter(freelist::roverMember(store_, cls), b);
  si::labelInserted(*index_, cls, freelist::head(store_, cls), b);
  si::attach(*index_, cls, b);
  recount(cls, 0, 0, blockSize(b));
}

// The predecessor is read before the unlink. With the rover on it, the next search starts at the
// member that followed the taken one.
void IndexedHeap::takeWhole(int cls, Byte* member) {
  Byte* pred = prevMember(member);
  si::detach(*index_, cls, member);
  freelist::unlink(member);
  writeTags(member, blockSize(member), false);
  freelist::setRover(store_, cls, pred);
  recount(cls, blockSize(member), 0, 0);
}

IndexedHeap::Search IndexedHeap::get(unsigned zone, uint32_t need) {
  const int cls = classOf(zone);
  Byte* const head = freelist::head(store_, cls);
  Byte* const rover = freelist::roverMember(store_, cls);
  Search r{};
  r.indexed = isBtreeZone(zone) ? si::findFirst(*index_, cls, head, rover, need, limitOf(cls))
                                : si::findBest(*index_, cls, head, rover, need, limitOf(cls));
  // The walk has to run before the carving below changes the list. With walking off the index's
  // answer stands in for it, so no disagreement can arise.
  r.walked = walk_ ? walkSearch(store_, zone, need, limitOf(cls)) : r.indexed;
  if ((r.walked == nullptr) != (r.indexed == nullptr)) {
    r.disagreement = r.walked == nullptr ? "the index found a block the walk did not" : "the index found nothing";
  } else if (r.walked != r.indexed) {
    char text[120];
    std::snprintf(text, sizeof text, "walk took %u bytes at %p, index %u bytes at %p", blockSize(r.walked),
                  static_cast<void*>(r.walked), blockSize(r.indexed), static_cast<void*>(r.indexed));
    r.disagreement = text;
  }
  Byte* best = r.indexed;
  if (best == nullptr) return r;
  const uint32_t size = blockSize(best);
  const uint32_t rem = size - need;
  // A remainder too small to be a block is handed out with the rest, so the caller may get more
  // than need.
  if (rem < minBlock(zone)) {
    takeWhole(cls, best);
    r.block = best;
  } else {
    // The split: the low rem bytes stay free in place, the high end goes out.
    si::detach(*index_, cls, best);
    // The remainder keeps its address, and so its links and label; only its size changes. From 256
    // free bytes with need 96, the low 160 stay listed and the block handed out starts at best +
    // 160.
    writeTags(best, rem, true);
    Byte* carved = best + rem;
    writeTags(carved, need, false);
    si::attach(*index_, cls, best);
    freelist::setRover(store_, cls, best);
    recount(cls, size, 0, rem);
    r.block = carved;
  }
  const Layout layout = global_ ? kGlobalLayout : kWorkspaceLayout;
  const uint32_t handed = blockSize(r.block);
  std::memset(r.block + layout.bodyOffset, 0xA5, handed - layout.overhead);
  setRequestedSize(r.block, need);
  setZone(r.block, static_cast<uint16_t>(zone));
  if (global_) setOwner(r.block, 0x5A5A5A5A);
  return r;
}

void IndexedHeap::release(Byte* b) {
  const int cls = classOf(zone(b));
  const uint32_t size = blockSize(b);
  const bool lowerFree = freeMark(lowerTailWord(b));
  Byte* upper = b + size;
  const bool upperFree = isFree(upper);
  if (!lowerFree && !upperFree) {
    writeTags(b, size, true);
    listAfterRover(cls, b);
    returnIfWhollyFree(cls, b);
    return;
  }
  block::store<uint32_t>(b, makeSizeWord(size, true));
  Byte* merged;
  uint32_t mergedSize = size;
  uint32_t gone = 0, alsoGone = 0;
  // The lower block keeps its list place and absorbs the others. With 64 below, 96 released and
  // 128 above, the census loses 64 and 128 and gains 288.
  if (lowerFree) {
    merged = lowerBlock(b);
    gone = blockSize(merged);
    si::detach(*index_, cls, merged);
    mergedSize += blockSize(merged);
    if (upperFree) {
      alsoGone = blockSize(upper);
      si::detach(*index_, cls, upper);
      mergedSize += blockSize(upper);
      freelist::unlink(upper);
    }
    writeTags(merged, mergedSize, true);
  } else {
    gone = blockSize(upper);
    // The released block takes over the upper one's list position, so the label that detach
    // returns remains right for it and is set again after the tags.
    const uint32_t kept = si::detach(*index_, cls, upper);
    merged = b;
    mergedSize += blockSize(upper);
    freelist::replace(upper, b);
    writeTags(b, mergedSize, true);
    label::set(b, kept);
  }
  si::attach(*index_, cls, merged);
  // Searches begin after the rover, so the merged block is the next one looked at.
  freelist::setRover(store_, cls, prevMember(merged));
  recount(cls, gone, alsoGone, mergedSize);
  returnIfWhollyFree(cls, merged);
}

void IndexedHeap::returnIfWhollyFree(int cls, Byte* listed) {
  if (blockSize(listed) != limitOf(cls)) return;
  auto it = std::find_if(chunks_.begin(), chunks_.end(), [listed](const Chunk& c) { return firstBlock(c.base) == listed; });
  if (it == chunks_.end()) return;
  // The first time a chunk is wholly free it is only marked. The release in addChunk uses up that
  // first time, so a new chunk stays.
  if (!it->seenWholeFree) {
    it->seenWholeFree = true;
    return;
  }
  Byte* pred = prevMember(listed);
  si::detach(*index_, cls, listed);
  freelist::unlink(listed);
  if (freelist::roverMember(store_, cls) == listed) freelist::setRover(store_, cls, pred);
  recount(cls, blockSize(listed), 0, 0);
  si::dropChunk(*index_, it->base);
  si::chunkLeaves(*index_, cls, it->size);
  // Last but for the erase, since the steps above still read the block and its chunk.
  freeChunk(*it);
  chunks_.erase(it);
}

bool IndexedHeap::resize(Byte* b, uint32_t need) {
  const uint16_t z = zone(b);
  const int cls = classOf(z);
  const uint32_t min = minBlock(z);
  const uint32_t old = blockSize(b);
  Byte* upper = b + old;
  uint32_t newSize;
  if (isFree(upper)) {
    const uint32_t combined = old + blockSize(upper);
    // Nothing has been changed yet, so the caller still holds its block as it was.
    if (combined < need) return false;
    const uint32_t rem = combined - need;
    const uint32_t upperSize = blockSize(upper);
    // With old 128, upper 96 and need 160, rem is 64 and the rest starts at b + 160; with need 224
    // rem is 0 and the upper block is swallowed whole.
    if (rem < min) {
      Byte* pred = prevMember(upper);
      si::detach(*index_, cls, upper);
      freelist::unlink(upper);
      freelist::setRover(store_, cls, pred);
      recount(cls, upperSize, 0, 0);
      newSize = combined;
    } else {
      // The free rest takes the upper block's place and label.
      Byte* rest = b + need;
      const uint32_t kept = si::detach(*index_, cls, upper);
      freelist::replace(upper, rest);
      setZone(rest, z);
      writeTags(rest, rem, true);
      label::set(rest, kept);
      si::attach(*index_, cls, rest);
      freelist::setRover(store_, cls, rest);
      recount(cls, upperSize, 0, rem);
      newSize = need;
    }
  } else {
    if (old < need) return false;
    const uint32_t rem = old - need;
    // Too little would be left to form a block, so b keeps its old size and the call still
    // succeeds.
    if (rem < min) return true;
    Byte* rest = b + need;
    writeTags(rest, rem, true);
    setZone(rest, z);
    // The rover does not move, so the next search meets this rest just before it comes round to
    // the rover.
    freelist::insertBefore(freelist::roverMember(store_, cls), rest);
    si::labelInserted(*index_, cls, freelist::head(store_, cls), rest);
    si::attach(*index_, cls, rest);
    recount(cls, 0, 0, rem);
    newSize = need;
  }
  writeTags(b, newSize, false);
  return true;
}

std::string IndexedHeap::check() {
  if (!censusFault_.empty()) return censusFault_;
  for (int cls = 0; cls < kClassCount; ++cls) {
    Byte* head = freelist::head(store_, cls);
    Byte* rover = freelist::roverMember(store_, cls);
    // The rover may rest on the list head, which the loop does not visit.
    bool roverSeen = rover == head;
    for (Byte* m = nextMember(head); m != head; m = nextMember(m)) {
      if (prevMember(nextMember(m)) != m) return "list links disagree in class " + std::to_string(cls);
      roverSeen = roverSeen || m == rover;
    }
    if (!roverSeen) return "the rover is off the list of class " + std::to_string(cls);
    if (std::string t = si::verify(*index_, store_, cls); !t.empty()) return "class " + std::to_string(cls) + ": " + t;
  }
  return "";
}

}  // namespace qdmm::test
