// The configuration check of `qdmm config FILE`: every line of the file the
// memory manager would misread, ignore or change, and every combination the
// configuration guide warns against, as findings an operator can act on
// (finding.h). The groups of checks are in checks.h.
#pragma once

#include <vector>

#include "common/settings_table.h"
#include "finding.h"
#include "ini_file.h"

namespace qdmm::tool {

// entries: what the file says; settings: what the module derives from it.
std::vector<Finding> checkConfig(const std::vector<IniEntry>& entries, const EffectiveSettings& settings);

}  // namespace qdmm::tool
