/*
 * Lists a folder tree's sources, reads a file whole, and picks the quoted includes out of its text
 * line by line.
 */
#include "source_tree.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace qdmm::structure {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  // A file that cannot be opened inserts nothing, so the caller gets an empty string.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> sourceFiles(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path& p = entry.path();
    if (p.extension() == ".cpp" || p.extension() == ".h") files.push_back(fs::relative(p, root).generic_string());
  }
  // Directory iteration has no specified order; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<Include> quotedIncludes(const std::string& text) {
  // Anchored at the line's start, so an #include behind // does not match.
  static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::istringstream in(text);
  std::vector<Include> includes;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::smatch m;
    if (std::regex_search(line, m, include)) includes.push_back({number, m[1]});
  }
  return includes;
}

}  // namespace qdmm::structure
