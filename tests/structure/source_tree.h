// The C++ sources of a folder and the quoted includes of a file, as the
// structure checks read them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qdmm::structure {

std::string readFile(const std::filesystem::path& path);

// Every .cpp and .h under root, relative to it ("dir/name.h"), sorted.
std::vector<std::string> sourceFiles(const std::filesystem::path& root);

struct Include {
  int line;            // from 1
  std::string target;  // what the quotes hold
};

// The #include "..." lines of a file's text; <...> includes are left out.
std::vector<Include> quotedIncludes(const std::string& text);

}  // namespace qdmm::structure
