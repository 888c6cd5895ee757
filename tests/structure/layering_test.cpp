// The layering rule of the module, made structural: src/README.md names the
// layers top to bottom in its "layers" block, one folder each, and no file
// of src/ may include a file of a layer above its own. A new file lands in
// a layer by its folder; a new folder that no layer names fails here until
// the diagram names it.
//
// No check that two folders include each other both ways: with one folder
// per layer, a folder includes only its own layer and those below it, so an
// include back from below is the upward include the second check refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "readme_blocks.h"
#include "source_tree.h"

namespace qdmm::structure {
namespace {

namespace fs = std::filesystem;

const fs::path kSrc = QDMM_SOURCE_DIR;

TEST(Layering, TheDiagramNamesEverySourceFile) {
  const std::vector<std::string> layers = readLayers(readFile(kSrc / "README.md"));
  for (const std::string& file : sourceFiles(kSrc)) EXPECT_NE(layerOf(layers, file), -1) << file << " is in no layer";
}

TEST(Layering, NoFileIncludesALayerAboveItsOwn) {
  const std::vector<std::string> layers = readLayers(readFile(kSrc / "README.md"));
  size_t checked = 0;
  for (const std::string& file : sourceFiles(kSrc)) {
    const int own = layerOf(layers, file);
    for (const Include& include : quotedIncludes(readFile(kSrc / file))) {
      if (!fs::exists(kSrc / include.target)) continue;  // the C ABI and the platform layers
      ++checked;
      EXPECT_GE(layerOf(layers, include.target), own)
          << file << ":" << include.line << " includes " << include.target << ", a layer above its own";
    }
  }
  EXPECT_GT(checked, 100u) << "the includes of src/ were not found";
}

// The reader of the diagram itself, on a small block: one folder per layer,
// descriptions and notes ignored, a path placed by its folder alone.
TEST(Layering, TheDiagramReaderPlacesFilesByTheirFolder) {
  const std::vector<std::string> layers = readLayers(
      "text\n```layers\ntop/   the top, see src/x\n         more words\nlow/   core\n"
      "below: qdos, include/qdmm\n```\nlater/ text\n");
  EXPECT_EQ(layers, (std::vector<std::string>{"top/", "low/"}));
  EXPECT_EQ(layerOf(layers, "top/x.cpp"), 0);
  EXPECT_EQ(layerOf(layers, "low/a.h"), 1);
  EXPECT_EQ(layerOf(layers, "low/deeper/a.h"), 1);
  EXPECT_EQ(layerOf(layers, "lowest/a.h"), -1);
  EXPECT_EQ(layerOf(layers, "other/c.h"), -1);
  EXPECT_EQ(layerOf(layers, "loose.cpp"), -1);
}

// Anything but one folder per layer is refused, so that a file pattern or a
// nested folder left in the diagram fails the checks instead of being
// misread.
TEST(Layering, TheDiagramReaderRefusesAllButFolders) {
  const char* const blocks[] = {
      "```layers\ntop/  a\nlow/a.*  files of a name\n```\n",
      "```layers\ntop/  a\nlow/b.h  one file\n```\n",
      "```layers\nlow/inner/  a nested folder\n```\n",
      "```layers\nblock.h  no folder\n```\n",
      "```layers\ntop/  a\ntop/  again\n```\n",
      "```layers\n  only a description\n```\n",
      "```layers\ntop/  never closed\n",
      "no block at all\n",
  };
  for (const char* block : blocks) EXPECT_THROW(readLayers(block), std::invalid_argument) << block;
}

}  // namespace
}  // namespace qdmm::structure
