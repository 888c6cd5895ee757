// The suggestion for a misspelled section or key: the known name it is
// closest to.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qdmm::tool {

// Levenshtein distance without regard to case.
std::size_t editDistance(const std::string& a, const std::string& b);

// The known name closest to name, when it is close enough to be a slip:
// within a third of the name's length. Empty otherwise.
std::string nearest(const std::string& name, const std::vector<std::string>& known);

}  // namespace qdmm::tool
