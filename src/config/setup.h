// Global set-up and tear-down of the module (GlobalConstructor,
// GlobalDestructor), and the performance-counting state they manage.
#pragma once

#include <cstdint>

namespace qdmm {

// 1 while the performance resource is registered: successful workspace
// FSGETs are counted in their workspace's fsgetCount.
extern uint16_t g_perfCounting;

uint16_t GlobalConstructor();  // 0 ready, 1 failure
uint16_t GlobalDestructor();   // 0 done, 1 failure

// The counter callback named in the performance resource record.
uint32_t fsgetCountCallback(void* workspaceMemory, uint32_t* lowHigh);

}  // namespace qdmm
