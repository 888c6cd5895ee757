// The stack-space check (FsInterface slot 10): does the calling thread have
// needed bytes of stack left above a 65,535-byte reserve?
#pragma once

#include <cstdint>

#include "qdmm/abi.h"

namespace qdmm {

// Returns the limit that passed (nonzero); otherwise signals out-of-memory
// 4096 through WorkspaceErrors and does not return.
uintptr_t FSSTACKCHECK(QdHandle h, uint32_t needed);

}  // namespace qdmm
