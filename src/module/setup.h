// Global set-up and tear-down of the module (GlobalConstructor,
// GlobalDestructor), which also register and retire the performance counter.
#pragma once

#include <cstdint>

namespace qdmm {

uint16_t GlobalConstructor();  // 0 ready, 1 failure
uint16_t GlobalDestructor();   // 0 done, 1 failure

// The counter callback named in the performance resource record.
uint32_t fsgetCountCallback(void* workspaceMemory, uint32_t* lowHigh);

}  // namespace qdmm
