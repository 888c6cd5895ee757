// Which libqdmemmgr qdmm loads.
#pragma once

#include <optional>
#include <string>

namespace qdmm::tool {

// In this order: the --module option, the environment variable
// QDMM_MODULE_PATH, the library installed beside qdmm (the library directory
// as seen from the binary directory), the library of the build tree qdmm was
// built in. The option and the variable are taken as given; of the two
// defaults the first that exists. When neither exists, returns nothing and
// sets error to one line naming both places.
std::optional<std::string> resolveModulePath(const std::string& option, std::string& error);

}  // namespace qdmm::tool
