// The layering rule of the module, made structural: src/README.md names the
// layers top to bottom in its "layers" block, and no file of src/ may include
// a file of a layer above its own. A new file lands in a layer by its folder
// or its name; a new folder that no layer names fails here until the diagram
// names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSrc = QDMM_SOURCE_DIR;

struct Pattern {
  std::string text;  // "dir/", "dir/name.h" or "dir/name.*"
  int layer;         // 0 = top
};

std::vector<Pattern> readLayers(const std::string& readme) {
  std::istringstream in(readme);
  std::vector<Pattern> patterns;
  std::string line;
  bool inside = false;
  int layer = -1;
  while (std::getline(in, line)) {
    if (line.rfind("```layers", 0) == 0) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("```", 0) == 0) break;
    if (line.empty() || line[0] == ' ') continue;  // a description carried on
    std::istringstream words(line);
    std::string word;
    bool named = false;
    while (words >> word && word.find('/') != std::string::npos) {
      if (!named) ++layer;
      named = true;
      patterns.push_back({word, layer});
    }
  }
  return patterns;
}

bool matches(const Pattern& p, const std::string& file) {
  if (p.text.back() == '/') return file.rfind(p.text, 0) == 0;
  if (p.text.size() >= 2 && p.text.substr(p.text.size() - 2) == ".*") {
    const std::string stem = p.text.substr(0, p.text.size() - 1);  // "dir/name."
    return file.rfind(stem, 0) == 0 && file.find('/', stem.size()) == std::string::npos;
  }
  return file == p.text;
}

// The layer of a src/-relative path: the most specific pattern wins (a file
// name over its folder); -1 when no pattern names it.
int layerOf(const std::vector<Pattern>& patterns, const std::string& file) {
  int best = -1;
  size_t bestLength = 0;
  for (const Pattern& p : patterns) {
    const bool specific = p.text.back() != '/';
    const size_t weight = p.text.size() + (specific ? 1000 : 0);
    if (matches(p, file) && weight > bestLength) {
      best = p.layer;
      bestLength = weight;
    }
  }
  return best;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> sourceFiles() {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kSrc)) {
    const fs::path& p = entry.path();
    if (p.extension() == ".cpp" || p.extension() == ".h") files.push_back(fs::relative(p, kSrc).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Layering, TheDiagramNamesEverySourceFile) {
  const std::vector<Pattern> patterns = readLayers(readFile(kSrc / "README.md"));
  ASSERT_FALSE(patterns.empty()) << "no ```layers block in src/README.md";
  for (const std::string& file : sourceFiles()) EXPECT_NE(layerOf(patterns, file), -1) << file << " is in no layer";
}

TEST(Layering, NoFileIncludesALayerAboveItsOwn) {
  const std::vector<Pattern> patterns = readLayers(readFile(kSrc / "README.md"));
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  size_t checked = 0;
  for (const std::string& file : sourceFiles()) {
    const int own = layerOf(patterns, file);
    std::istringstream in(readFile(kSrc / file));
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string target = m[1];
      if (!fs::exists(kSrc / target)) continue;  // the C ABI and the platform layers
      ++checked;
      const int theirs = layerOf(patterns, target);
      EXPECT_GE(theirs, own) << file << ":" << number << " includes " << target << ", a layer above its own";
    }
  }
  EXPECT_GT(checked, 100u) << "the includes of src/ were not found";
}

// The reader of the diagram itself, on a small block: folders and files,
// the most specific name winning, continuation lines ignored.
TEST(Layering, TheDiagramReaderPlacesFilesByTheMostSpecificName) {
  const std::vector<Pattern> p = readLayers(
      "text\n```layers\ntop/   the top\n         more words\nlow/a.* low/b.h   core\nlow/   the rest\n```\n");
  EXPECT_EQ(layerOf(p, "top/x.cpp"), 0);
  EXPECT_EQ(layerOf(p, "low/a.h"), 1);
  EXPECT_EQ(layerOf(p, "low/a.cpp"), 1);
  EXPECT_EQ(layerOf(p, "low/b.h"), 1);
  EXPECT_EQ(layerOf(p, "low/ab.h"), 2);
  EXPECT_EQ(layerOf(p, "low/b.cpp"), 2);
  EXPECT_EQ(layerOf(p, "other/c.h"), -1);
}

}  // namespace
