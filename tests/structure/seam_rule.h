// What a file of a seam's client folder (src/README.md, "Seams") may reach
// with #include "...": the files of its own folder tree, the C ABI
// (include/qdmm/), the platform layers (platform/qdos/, platform/zelcore9/),
// the installed host (host/qdhost/), and the one seam header src/ names for
// its folder, and the headers of other folders named beside that seam.
// Nothing else of src/, and nothing of another folder.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "readme_blocks.h"

namespace qdmm::structure {

enum class Reach { kOwnFile, kCAbi, kPlatform, kHost, kSeam, kAlso, kRefused };

inline const char* nameOf(Reach r) {
  switch (r) {
    case Reach::kOwnFile: return "own file";
    case Reach::kCAbi: return "C ABI";
    case Reach::kPlatform: return "platform";
    case Reach::kHost: return "host";
    case Reach::kSeam: return "its seam";
    case Reach::kAlso: return "named beside its seam";
    case Reach::kRefused: return "refused";
  }
  return "?";
}
inline std::ostream& operator<<(std::ostream& out, Reach r) { return out << nameOf(r); }

// What #include "target" in file reaches. file is relative to project (the
// project root) and lies under seam.client. An own file is looked for as
// the compiler does for its quotes and the folder's include path: beside
// the file, then in each folder above it up to the client folder; it must
// exist and lie in the client's tree. A qdmm/, qdos/, zelcore9/ or qdhost/
// header must exist in its home. A header named after "also:" is reached
// by its path or by the end of it (its client's include path names the
// folder), and must exist.
Reach reachOf(const std::filesystem::path& project, const Seam& seam, const std::string& file,
              const std::string& target);

}  // namespace qdmm::structure
