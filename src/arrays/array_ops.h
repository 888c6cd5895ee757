// The array operations behind ArInterface. They take no report section:
// the entries (arrays.cpp) hold it around every operation that may change a
// block, and one operation calls the next (ARGROW runs AREXTEND's rule,
// ARINSERT runs ARSETCOUNT) inside that one section.
//
// Counts, steps and indices are taken as int64_t, so the sums and products of
// the 32-bit arguments never wrap. Every signal is raised before any array
// state changes; the header words change only once a new block is in hand.
// A creation or growth that gets no block (FSGET or FSRESIZE answering null:
// the workspace's softFailure mode, or a big block the OS will not enlarge)
// answers null and leaves the caller's variable and the array as they were.
#pragma once

#include <cstdint>

#include "qdmm/abi.h"
#include "qdmm/ar.h"

namespace qdmm {
struct WorkspaceMemory;
}

namespace qdmm::arrays {

// The workspace whose directErrors choose the error route; null for a global
// handle, which has no WorkspaceMemory.
const WorkspaceMemory* errorRouteOf(QdHandle h);

// AROVERFLOW: the no-memory signal with 0x10000 on the handle's route.
[[noreturn]] void overflow(QdHandle h);

// The codes an entry refuses another owner's block with: the damage codes of
// the free-storage operation it stands on, for a regular block and for the
// block of a big chunk, in a workspace and in the global pool.
struct HeldCodes {
  const char* workspace;
  const char* workspaceBig;
  const char* global;
  const char* globalBig;
};
inline constexpr HeldCodes kReleaseCodes{"FSRLS03", "FSRLS03", "GlobalFSRLS03", "GlobalFSRLS03"};
inline constexpr HeldCodes kResizeCodes{"FSRESIZE02", "FSRESIZE05", "GlobalFSRESIZE02", "GlobalFSRESIZE05"};

// Called by an entry that will resize or release the array's block through
// h's owner (ws: h's workspace; null for a global handle), before it acts on
// the array's header: refuses, with its code on h's route and nothing
// changed, a block that lies in no chunk that owner holds (another
// workspace's, the other pool's, or memory of no chunk of ours). The array
// code acts on the header before the release or the resize checks the
// block: a shrink that keeps its capacity writes the count, and a big block
// that shrinks to a regular size is copied into a new block first. A zone-0
// block lives in no chunk; the operation underneath deals with it. For a
// global handle the owner is the sub-pool whose chunk holds the block, as
// any thread may release or resize any global block.
void refuseUnheld(QdHandle h, WorkspaceMemory* ws, QdArrayRef ref, const HeldCodes& codes);

void* create(QdHandle h, int32_t elementSize, int64_t count, int32_t growth, uint16_t zone);
void* copy(QdHandle h, QdArrayRef ref, uint16_t zone);
void release(QdHandle h, QdArrayRef ref);

// The count of the array named by ref; 0 without an array.
int32_t countOf(QdArrayRef ref);
// True when the array would need a bigger block to hold newCount elements;
// false without an array. The entries take the report section only then: a
// growth within the capacity changes the count word in the block's body and
// no block.
bool needsBlockFor(QdArrayRef ref, int64_t newCount);

void* grow(QdHandle h, QdArrayRef ref, int64_t n);
void* extend(QdHandle h, QdArrayRef ref, int64_t n);
// ARSETCOUNT; false when a growth got no block.
bool setCount(QdHandle h, QdArrayRef ref, int64_t count);
void* insert(QdHandle h, QdArrayRef ref, int64_t index);
void* append(QdHandle h, QdArrayRef ref, const void* source, int64_t n, bool adapt);
void* shrink(QdHandle h, QdArrayRef ref, int64_t n);
int32_t remove(QdHandle h, QdArrayRef ref, int64_t index);

void* last(QdArrayRef ref);
void* element(QdArrayRef ref, int64_t index);
int16_t zone(QdHandle h, QdArrayRef ref);

}  // namespace qdmm::arrays
