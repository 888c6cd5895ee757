// The workspace allocator's operations as the module calls them internally.
// The FsInterface and ArInterface entries wrap them with the workspace's
// report section (pools/locks.h); internal callers are already inside it.
#pragma once

#include <cstdint>

#include "fs/workspace_memory.h"
#include "qdmm/abi.h"

namespace qdmm {

void* fsGet(QdHandle h, uint32_t n, uint16_t type, uint16_t zone);
void fsRls(QdHandle h, void* block);
void* fsResize(QdHandle h, void* block, uint32_t n);

// The FsInterface entries FSGET, FSRLS and FSRESIZE: fsGet, fsRls and
// fsResize inside the handle's report section (fs/handle_scope.h). They are
// defined beside the algorithms so that each compiles into one function.
void* FSGET(QdHandle h, uint32_t n, uint16_t type, uint16_t zone);
void FSRLS(QdHandle h, void* block);
void* FSRESIZE(QdHandle h, void* block, uint32_t n);

// Block queries (no section needed: they read one header of the caller's block).
uint32_t fsOSize(QdHandle h, void* block);
int16_t fsOTyp(QdHandle h, void* block);
int16_t fsOZone(QdHandle h, void* block);
uint16_t fsSetTyp(QdHandle h, void* block, uint16_t type);
int16_t fsMemoryLow(int16_t zone);

// The free-storage out-of-memory signal (value 256): WorkspaceErrors unless
// the workspace's directErrors is set or the handle is global. Never returns.
[[noreturn]] void fsNoMemory(QdHandle h);

}  // namespace qdmm
