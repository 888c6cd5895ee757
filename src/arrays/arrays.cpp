// The dynamic-array entries. Every entry that can change a workspace's blocks
// holds the workspace's report section for its whole run (pools/locks.h);
// the growth entries take it only when the growth needs a bigger block, since
// a growth within the capacity writes nothing but the count word in the
// block's body. Global handles have no WorkspaceMemory and no section: the
// global pool locks for itself; they only wait for a running full report.
//
// An entry that needs the workspace refuses a handle that names nothing of
// ours (fs/handle_scope.h) with the code of the free-storage operation it
// stands on, on the DirectErrors route: FSGET05 for a creation or copy,
// FSRESIZE02 for a growth past the capacity or a shrink, FSRLS03 for a
// release. Entries that read only the array, and growths within the
// capacity, never look at the handle.
//
// An entry that will resize or release the array's block first refuses a
// block that no chunk of the handle's owner holds (arrays::refuseUnheld),
// with the damage code of the same operation: FSRLS03 for a release,
// FSRESIZE02 for a growth past the capacity or a shrink (FSRESIZE05 for a
// big chunk's block), with "Global" in front for a global handle.
#include "arrays/arrays.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "arrays/array_block.h"
#include "arrays/array_ops.h"
#include "fs/handle_scope.h"

namespace qdmm {

namespace {

constexpr const char* kNoStorageForGet = "FSGET05";
constexpr const char* kNoStorageForResize = "FSRESIZE02";
constexpr const char* kNoStorageForRelease = "FSRLS03";

// The report section of an entry that will resize or release the array's
// block (when needed), entered after the handle is checked and before the
// block's owner is: a refusal of either changes nothing.
class BlockSection {
 public:
  BlockSection(QdHandle h, QdArrayRef ref, const char* refusal, const arrays::HeldCodes& codes, bool needed = true)
      : section_(h, refusal, needed) {
    if (needed) arrays::refuseUnheld(h, section_.workspace(), ref, codes);
  }

 private:
  HandleSection section_;
};

bool growthNeedsBlock(QdArrayRef ref, int32_t n) {
  return arrays::needsBlockFor(ref, int64_t{arrays::countOf(ref)} + (n > 0 ? n : 0));
}

void* ARCOPY(QdHandle h, QdArrayRef ref, uint16_t zone) {
  if (arrays::arrayOf(ref) == nullptr) return nullptr;
  HandleSection section(h, kNoStorageForGet);
  return arrays::copy(h, ref, zone);
}

int32_t ARCOUNT(QdHandle, QdArrayRef ref) { return arrays::countOf(ref); }

// Every ARGROW that the within-capacity path below does not answer: a growth
// past the capacity (step adaptation, reallocation, overflow), n <= 0 and no
// array. Out of line and cold, so that the appends that fit carry none of it.
[[gnu::cold, gnu::noinline]] void* growPastCapacity(QdHandle h, QdArrayRef ref, int32_t n) {
  BlockSection section(h, ref, kNoStorageForResize, arrays::kResizeCodes, growthNeedsBlock(ref, n));
  return arrays::grow(h, ref, n);
}

void* ARGROW(QdHandle h, QdArrayRef ref, int32_t n) {
  // The common append: the capacity already holds count + n. Only the count
  // word changes (no block operation, the growth word keeps its step), so no
  // report section is needed. The sum is taken at 64 bits: a huge n must not
  // wrap into room.
  void* data = arrays::arrayOf(ref);
  if (data != nullptr && n > 0) [[likely]] {
    if (void* first = arrays::growWithinCapacity(data, n)) [[likely]]
      return first;
  }
  return growPastCapacity(h, ref, n);
}

int32_t ARDELETE(QdHandle h, QdArrayRef ref, int32_t index) { return arrays::remove(h, ref, index); }

void* ARGROWFILL(QdHandle h, QdArrayRef ref, int32_t n, uint32_t fill) {
  void* first = ARGROW(h, ref, n);
  if (first != nullptr && n > 0) {
    const int32_t elementSize = arrays::headerOf(*ref)->elementSize;
    std::memset(first, static_cast<int>(fill & 0xFFu), static_cast<size_t>(int64_t{n} * elementSize));
  }
  return first;
}

void* ARCREATE(QdHandle h, int32_t elementSize, int32_t count, int32_t growth, uint16_t zone) {
  HandleSection section(h, kNoStorageForGet);
  return arrays::create(h, elementSize, count, growth, zone);
}

void* ARCREATEFILL(QdHandle h, int32_t elementSize, int32_t count, int32_t growth, uint16_t zone,
                   uint32_t fill) {
  void* data = ARCREATE(h, elementSize, count, growth, zone);
  if (data != nullptr && count > 0) {
    std::memset(data, static_cast<int>(fill & 0xFFu), static_cast<size_t>(int64_t{count} * elementSize));
  }
  return data;
}

void AROVERFLOW(QdHandle h) { arrays::overflow(h); }

void* ARINSERT(QdHandle h, QdArrayRef ref, int32_t index) {
  const int64_t newCount = std::max(int64_t{arrays::countOf(ref)} + 1, int64_t{index} + 1);
  BlockSection section(h, ref, kNoStorageForResize, arrays::kResizeCodes, arrays::needsBlockFor(ref, newCount));
  return arrays::insert(h, ref, index);
}

void* ARLAST(QdHandle, QdArrayRef ref) { return arrays::last(ref); }

void* ARAPPEND(QdHandle h, QdArrayRef ref, const void* source, int32_t n, uint16_t adapt) {
  BlockSection section(h, ref, kNoStorageForResize, arrays::kResizeCodes, growthNeedsBlock(ref, n));
  return arrays::append(h, ref, source, n, adapt != 0);
}

void ARFREE(QdHandle h, QdArrayRef ref) {
  if (arrays::arrayOf(ref) == nullptr) return;
  BlockSection section(h, ref, kNoStorageForRelease, arrays::kReleaseCodes);
  arrays::release(h, ref);
}

void ARSETCOUNT(QdHandle h, QdArrayRef ref, int32_t count) {
  BlockSection section(h, ref, kNoStorageForResize, arrays::kResizeCodes, arrays::needsBlockFor(ref, count));
  arrays::setCount(h, ref, count);
}

void* ARSHRINK(QdHandle h, QdArrayRef ref, int32_t n) {
  if (arrays::arrayOf(ref) == nullptr) return nullptr;
  BlockSection section(h, ref, kNoStorageForResize, arrays::kResizeCodes);
  return arrays::shrink(h, ref, n);
}

void* AREXTEND(QdHandle h, QdArrayRef ref, int32_t n) {
  BlockSection section(h, ref, kNoStorageForResize, arrays::kResizeCodes, growthNeedsBlock(ref, n));
  return arrays::extend(h, ref, n);
}

// FSOZONE on the array's block: a null handle does not tell its layout.
int16_t ARZONE(QdHandle h, QdArrayRef ref) {
  if (h == nullptr) [[unlikely]] refuseHandle("FSOZONE01");
  return arrays::zone(h, ref);
}

void* ARCREATEDIRECT(QdHandle h, int32_t elementSize, int32_t count, int32_t growth, uint16_t zone) {
  WorkspaceFlagScope direct(h, &WorkspaceMemory::directErrors);
  return ARCREATE(h, elementSize, count, growth, zone);
}

void ARFREEDIRECT(QdHandle h, QdArrayRef ref) {
  WorkspaceFlagScope direct(h, &WorkspaceMemory::directErrors);
  ARFREE(h, ref);
}

int32_t ARELSIZE(QdHandle, QdArrayRef ref) {
  void* data = arrays::arrayOf(ref);
  return data != nullptr ? arrays::headerOf(data)->elementSize : 0;
}

void* ARELEMENT(QdHandle, QdArrayRef ref, int32_t index) { return arrays::element(ref, index); }

}  // namespace

const QdArInterface kArInterface = {
    ARCOPY,   ARCOUNT,    ARGROW,   ARDELETE,   ARGROWFILL,     ARCREATE,     ARCREATEFILL,
    AROVERFLOW, ARINSERT, ARLAST,   ARAPPEND,   ARFREE,         ARSETCOUNT,   ARSHRINK,
    AREXTEND, ARZONE,     ARCREATEDIRECT, ARFREEDIRECT, ARELSIZE, ARELEMENT,
};

}  // namespace qdmm
