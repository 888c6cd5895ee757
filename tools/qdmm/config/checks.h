// The groups of the configuration check, each adding its findings to the
// context; checkConfig runs them in this order.
#pragma once

#include "check_context.h"

namespace qdmm::tool {

// Sections and keys the module does not read, and keys set twice
// (name_checks.cpp).
void checkNames(CheckContext& c);
// Each integer key's value against what the module makes of it
// (value_checks.cpp).
void checkValues(CheckContext& c);
// The combinations the configuration guide warns against
// (combination_checks.cpp).
void checkCombinations(CheckContext& c);
// GlobalSubPools, which set-up lowers to its most or replaces by its default
// (value_checks.cpp).
void checkSubPools(CheckContext& c);
// The report directory the module will write into (path_checks.cpp).
void checkReportPath(CheckContext& c);

}  // namespace qdmm::tool
