// The chunk each sub-pool of a split global pool keeps per class
// (GlobalPool::kept, set by the release that finds the sub-pool's last
// chunk of a class wholly free, store/carve.cpp), and the moments it goes
// back to its common pool.
#pragma once

#include <atomic>
#include <cstdint>

namespace qdmm {

// Takes the sub-pool's lock and lets go of the chunks it keeps, of class cls
// or (cls -1) of every class: each that is wholly free goes back to its
// common pool; one in use stays the sub-pool's as any other chunk.
void returnKeptChunks(uint32_t subPool, int cls);

// Before a refill of class cls asks the OS: when any sub-pool keeps a chunk
// of the class, every sub-pool lets go of its kept one. ownSection is the
// caller's report section, left while the locks are waited for (null: the
// caller is in none). No lock may be held.
void returnKeptEverywhere(int cls, std::atomic<uint32_t>* ownSection);

}  // namespace qdmm
