/*
 * Sorts a quoted include into one Reach by trying places in order: the client's own tree, the
 * homes of the known prefixes, the seam header, then the headers named beside it. The first that
 * fits decides; what fits none is refused. Paths are normalised before comparison, so ".." is
 * resolved first.
 */
#include "seam_rule.h"

#include <algorithm>

namespace qdmm::structure {

namespace fs = std::filesystem;

namespace {

// Both paths lexically normal and without a trailing slash.
bool within(const fs::path& p, const fs::path& root) {
  // Compares whole path elements, so lib2/x.h is not within lib; root is within itself.
  return std::mismatch(root.begin(), root.end(), p.begin(), p.end()).first == root.end();
}

bool existsWithin(const fs::path& candidate, const fs::path& root) {
  const fs::path p = candidate.lexically_normal();
  return within(p, root) && fs::is_regular_file(p);
}

bool ownFile(const fs::path& project, const Seam& seam, const std::string& file, const std::string& target) {
  // parent_path() turns "lib/" into "lib"; a trailing slash would give root an empty last element
  // and break within().
  const fs::path root = (project / fs::path(seam.client).parent_path()).lexically_normal();
  for (fs::path dir = (project / file).parent_path().lexically_normal(); within(dir, root); dir = dir.parent_path()) {
    if (existsWithin(dir / target, root)) return true;
    if (dir == root) break;
  }
  return false;
}

struct Home {
  const char* prefix;  // as the include names it
  const char* folder;  // where the prefix's folder lies, under the project root
  Reach reach;
};
constexpr Home kHomes[] = {
    {"qdmm/", "include", Reach::kCAbi},
    {"qdos/", "platform", Reach::kPlatform},
    {"zelcore9/", "platform", Reach::kPlatform},
    {"qdhost/", "host", Reach::kHost},
};

}  // namespace

Reach reachOf(const fs::path& project, const Seam& seam, const std::string& file, const std::string& target) {
  if (ownFile(project, seam, file, target)) return Reach::kOwnFile;
  for (const Home& home : kHomes) {
    const std::string prefix = home.prefix;
    if (target.rfind(prefix, 0) != 0) continue;
    const fs::path base = project / home.folder;
    const fs::path root = (base / prefix.substr(0, prefix.size() - 1)).lexically_normal();
    // A known prefix settles it: "qdmm/../../src/block/block.h" normalises to src/block/block.h,
    // outside include/qdmm, and is refused here.
    return existsWithin(base / target, root) ? home.reach : Reach::kRefused;
  }
  if (target == seam.header) return Reach::kSeam;
  for (const std::string& named : seam.also) {
    // The added slash keeps matches at a folder's edge: "deep/named.h" ends other/deep/named.h,
    // "eep/named.h" does not.
    const bool endsThere = named == target || (named.ends_with("/" + target) && target.find("..") == std::string::npos);
    if (endsThere && fs::is_regular_file(project / named)) return Reach::kAlso;
  }
  return Reach::kRefused;
}

}  // namespace qdmm::structure
