// The global pool's operations: blocks that outlive any one session, shared
// by all threads under globalPoolLock. Errors always take the DirectErrors
// route (or, with softFailure 1, are logged and answered with null).
#pragma once

#include <cstdint>

namespace qdmm {

void* GlobalFSGET(uint32_t owner, uint32_t size, uint16_t type, uint16_t zone, uint16_t softFailure);
void GlobalFSRLS(uint32_t owner, void* block, uint16_t lockHeld);
void* GlobalFSRESIZE(uint32_t owner, void* block, uint32_t newSize, uint16_t softFailure);

}  // namespace qdmm
