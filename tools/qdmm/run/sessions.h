// The user sessions the run's workspaces carry in the session directory, so
// that full reports list them with machine, user, client type and command.
#pragma once

#include <cstdint>
#include <vector>

#include "qdhost/session_directory.h"

namespace qdmm::tool {

// The sessions of the n-th workspace the run makes: one, or two for every
// other workspace (a user with a second client attached).
std::vector<qdhost::SessionProfile> sessionsOfWorkspace(uint64_t n);

}  // namespace qdmm::tool
