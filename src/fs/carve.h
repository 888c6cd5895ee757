// The block algorithms that the workspace allocator and the global pool
// share: search and carve, release with merging, and resize in place. They
// work on block starts and report what they found; the callers turn that into
// their own codes, error routes and locking.
#pragma once

#include <cstdint>

#include "fs/free_store.h"
#include "qdmm/abi.h"

namespace qdmm::carve {

using block::Byte;

enum class Found { kBlock, kNone, kDamaged, kTooLargeForNode };

struct FindResult {
  Found status;
  Byte* block;  // with kBlock: the block taken off the list, marked in use
};

// Searches the free list of the zone's class after its rover: exact fit
// first, else best fit (first met wins ties) in zones 2..4, first fit in the
// B-tree zones 5 and 6, where every block has the node block size: need is
// checked against nodeLimit (the global table's minimum) and replaced by the
// owner's own minimum. A found block larger than need is split: its high end
// is handed out, the low end stays free in place; a remainder below the
// zone's minimum goes out with the block. Moves the rover to the latest
// change. Changes nothing when it answers anything but kBlock.
FindResult findBlock(FreeStore& s, unsigned zone, uint32_t need, uint32_t nodeLimit);

enum class Released { kDone, kBadZone, kAlreadyFree, kDamaged };

// The release both pools share, given the block start, its body pointer and
// the handle of its owner (a workspace, or the module's global handle): a
// zone-0 block is left alone; a zone outside 2..6 is refused; a big block goes
// back to the OS with its chunk; a free block or one whose tags differ is
// refused; anything else is merged, listed, and its chunk handed back when it
// is wholly free again. Changes nothing when it answers a refusal; the caller
// turns the refusal into its own code on its own route.
Released release(QdHandle owner, FreeStore& s, Byte* b, const void* body);

// Releases an in-use block whose zone and tags were checked: merges it with
// free neighbours and puts the result on the class's list. Returns the block
// that is on the list now (merged or not).
Byte* releaseBlock(FreeStore& s, int cls, Byte* b);

// After releaseBlock: when the listed block fills its whole chunk (its size is
// the class's blockLimit), finds the owner's descriptor of the chunk that
// holds body. The first time the chunk is seen wholly free it is kept and
// marked; after that the block leaves the list and the chunk goes back to its
// common pool through ReturnChunk.
void returnChunkIfWhollyFree(QdHandle handle, FreeStore& s, int cls, Byte* listed, uint32_t limit,
                             const void* body);

enum class Resized { kInPlace, kMove, kDamagedUpper };

// Resizes an in-use regular block in place to need bytes (need <= limit):
// grows into a free upper neighbour or shrinks and gives the tail back. On
// kInPlace the tags are rewritten (requestedSize is the caller's); on kMove
// and kDamagedUpper nothing changed.
Resized resizeInPlace(FreeStore& s, int cls, Byte* b, uint32_t need, uint32_t minBlockSize);

}  // namespace qdmm::carve
