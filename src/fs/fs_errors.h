// The error routes of a workspace call: its directErrors and softFailure
// flags choose where an error goes (services/errors.h has the routes).
#pragma once

#include <cstddef>

#include "fs/workspace_memory.h"
#include "services/errors.h"

namespace qdmm {

// DirectErrors while a direct variant runs; a global handle (ws null) has no
// workspace to signal against and always takes that route.
inline bool directRoute(const WorkspaceMemory* ws) { return ws == nullptr || ws->directErrors != 0; }

// An error of a workspace operation that has a soft mode.
[[gnu::cold]] inline std::nullptr_t workspaceError(QdHandle h, const WorkspaceMemory* ws, const char* code) {
  return softOrSignal(h, directRoute(ws), ws->softFailure != 0, code);
}

}  // namespace qdmm
