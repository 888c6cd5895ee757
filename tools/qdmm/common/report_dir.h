// The directory the module writes its free-storage reports into.
#pragma once

#include <optional>
#include <string>

namespace qdmm::tool {

// Makes dir (and its parents) when it is missing and checks that a file can
// be created in it. Nothing on success; otherwise why the module could not
// write reports there, as a phrase ("cannot create it: Not a directory").
std::optional<std::string> prepareReportDir(const std::string& dir);

// The same check without making anything: why the module could not write
// reports into dir as it stands ("does not exist", "is not a directory",
// "cannot write in it: Read-only file system"), nothing when it can.
std::optional<std::string> reportDirProblem(const std::string& dir);

}  // namespace qdmm::tool
