// Block poisoning: with the build option QDMM_BLOCK_POISONING, the module
// tells AddressSanitizer and Valgrind about every block, so that a use after
// release or an overrun into the neighbour block, which stays inside one of
// the module's chunks, is reported like one of malloc's blocks:
//
//   handed out   the body's requested bytes become addressable; the head tag
//                and header before the body, and the slack and tail tag
//                after the requested bytes, are poisoned (ASan) or not
//                addressable (Valgrind, which sees the body as a block
//                malloc handed out).
//   released     the whole block is poisoned (ASan), freed and not
//                addressable (Valgrind), before it goes back to its list:
//                from then on another thread may take it again.
//   resized      in place: as if handed out again with the new size; a
//                shrink poisons the bytes it gives up before they go back.
//
// Only the entries call these (FSGET, FSRLS, FSRESIZE and their global
// twins, which the arrays go through too). The module's own accesses to
// tags, headers and links all go through block/block.h, which leaves them
// unchecked in this build. Zone-0 blocks belong to the server's zone-zero
// storage and are left alone; so is chunk space never handed out.
//
// Without the option every function is empty, and the build is as without
// this file.
#pragma once

#include <cstdint>

#include "block/block.h"

#if QDMM_BLOCK_POISONING
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#if QDMM_BLOCK_VALGRIND && __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define QDMM_POISON_MEMCHECK 1
#endif
#endif

namespace qdmm::poison {

#if QDMM_BLOCK_POISONING
// Whether this build poisons blocks: callers skip the questions it alone asks.
inline constexpr bool kEnabled = true;
#else
inline constexpr bool kEnabled = false;
#endif

#if QDMM_BLOCK_POISONING

namespace detail {
// ASan: poisoned. Valgrind: not addressable (the module's own accesses
// there are let through by block/block.h).
inline void poison(const void* p, uint64_t n) {
  if (n == 0) return;
#if defined(__SANITIZE_ADDRESS__)
  __asan_poison_memory_region(p, n);
#endif
#if QDMM_POISON_MEMCHECK
  VALGRIND_MAKE_MEM_NOACCESS(p, n);
#endif
  (void)p;
}
inline void unpoison(const void* p, uint64_t n) {
#if defined(__SANITIZE_ADDRESS__)
  if (n != 0) __asan_unpoison_memory_region(p, n);
#else
  (void)p, (void)n;
#endif
}
inline block::Byte* endOf(block::Byte* b) { return b + block::blockSize(b); }
}  // namespace detail

// Block b, its body and n requested bytes now belong to the caller.
inline void handedOut(block::Byte* b, void* body, uint32_t n) {
  auto* start = static_cast<block::Byte*>(body);
  detail::unpoison(start, n);
  detail::poison(b, static_cast<uint64_t>(start - b));
  detail::poison(start + n, static_cast<uint64_t>(detail::endOf(b) - (start + n)));
#if QDMM_POISON_MEMCHECK
  VALGRIND_MALLOCLIKE_BLOCK(body, n, 0, 0);
#endif
}

// Block b is about to go back to its list. Only a block that looks in use
// (its tags agree and say so) is poisoned: a release the core refuses (a
// second release, a damaged block) must not poison what it does not take.
inline void releasing(block::Byte* b, void* body) {
  if (block::isFree(b) || !block::tagsAgree(b)) return;
#if QDMM_POISON_MEMCHECK
  VALGRIND_FREELIKE_BLOCK(body, 0);
#else
  (void)body;
#endif
  detail::poison(b, block::blockSize(b));
}

// Before a resize of block b to n bytes: a shrink's bytes beyond n are
// poisoned now, before the core may give them back to the list. Answers the
// requested bytes before, for resized.
inline uint32_t resizing(block::Byte* b, void* body, uint32_t n) {
  const uint32_t oldN = block::requestedSize(b);
  if (n < oldN) {
    auto* cut = static_cast<block::Byte*>(body) + n;
    detail::poison(cut, static_cast<uint64_t>(detail::endOf(b) - cut));
  }
  return oldN;
}

namespace detail {

// After a resize that kept the body where it was: oldN were the requested
// bytes before.
inline void resizedInPlace(block::Byte* b, void* body, uint32_t oldN, uint32_t n) {
#if QDMM_POISON_MEMCHECK
  VALGRIND_RESIZEINPLACE_BLOCK(body, oldN, n, 0);
#else
  (void)oldN;
#endif
  auto* start = static_cast<block::Byte*>(body);
  detail::unpoison(start, n);
  detail::poison(start + n, static_cast<uint64_t>(detail::endOf(b) - (start + n)));
}

// After a resize that moved the block within the core (a big chunk the OS
// reallocated): the old body is gone, the new one handed out.
inline void movedByResize(void* oldBody, block::Byte* b, void* body, uint32_t n) {
#if QDMM_POISON_MEMCHECK
  VALGRIND_FREELIKE_BLOCK(oldBody, 0);
#else
  (void)oldBody;
#endif
  handedOut(b, body, n);
}

}  // namespace detail

// After a resize of block b (body, oldN requested bytes) to n bytes that
// answered result: the same body (in place), another one (the core moved a
// big block), or null (the OS refused, the old block stands as it was).
inline void resized(block::Byte* b, void* body, uint32_t oldN, uint32_t n, void* result, block::Layout layout) {
  if (result == body) {
    detail::resizedInPlace(b, body, oldN, n);
  } else if (result != nullptr) {
    detail::movedByResize(body, block::blockOfBody(result, layout), result, n);
  }
}

#else

inline void handedOut(block::Byte*, void*, uint32_t) {}
inline void releasing(block::Byte*, void*) {}
inline uint32_t resizing(block::Byte*, void*, uint32_t) { return 0; }
inline void resized(block::Byte*, void*, uint32_t, uint32_t, void*, block::Layout) {}

#endif

}  // namespace qdmm::poison
