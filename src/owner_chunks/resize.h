// The resize decision both pools share for a block of zones 2..4: in place,
// a big chunk reallocated by the OS, or a move that the caller makes with
// its own allocate and release. Each caller turns the outcome into its own
// codes on its own error route.
#pragma once

#include <cstdint>

#include "block/block.h"
#include "store/owner.h"

namespace qdmm {

enum class ResizeStep {
  kDone,          // body holds the answer: the same block, or a reallocated big chunk's (null: the OS refused,
                  // the block is as it was)
  kMove,          // a new block, a copy and a release are needed
  kNoBigChunk,    // a big block whose chunk the owner does not hold
  kNotHeld,       // a regular block in no chunk the owner holds, or reaching outside its chunk
  kTagsDiffer,    // the block's head and tail sizeWords differ
  kFree,          // the block is free
  kDamagedUpper,  // the free block above it, or a list link the change would rewrite, is damaged
};

struct ResizeOutcome {
  ResizeStep step;
  void* body;
};

// A pool's codes for the refusals of ResizeBlock. A block the owner does not
// hold gets the code of a block whose tags cannot be trusted.
struct ResizeCodes {
  const char* noBigChunk;
  const char* tagsDiffer;
  const char* free;
  const char* damagedUpper;

  const char* of(ResizeStep step) const {
    switch (step) {
      case ResizeStep::kNoBigChunk: return noBigChunk;
      case ResizeStep::kNotHeld:
      case ResizeStep::kTagsDiffer: return tagsDiffer;
      case ResizeStep::kFree: return free;
      default: return damagedUpper;
    }
  }
};

// b is an in-use block of zone 2..4 of the owner and n at most
// kLargestRequest. Takes the owner's lock for the steps that change the
// owner's lists or chunks; changes nothing unless it answers kDone.
ResizeOutcome ResizeBlock(const Owner& owner, block::Byte* b, uint16_t zone, uint32_t n);

}  // namespace qdmm
