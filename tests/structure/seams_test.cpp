// The seams of the module, made structural: src/README.md names in its
// "seams" block the one header of src/ that each folder built from the
// module's sources but outside it may include. Every file of such a folder
// includes only its own files, the C ABI, the platform layers, the
// installed host and that header (seam_rule.h), and the header exists in
// the top layer of src/, from which it may include any layer. One case per
// folder, so that each folder's state reads on its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "readme_blocks.h"
#include "seam_rule.h"
#include "source_tree.h"

namespace qdmm::structure {
namespace {

namespace fs = std::filesystem;

const fs::path kSrc = QDMM_SOURCE_DIR;
const fs::path kProject = QDMM_PROJECT_DIR;

// The README's seams, or none when its block cannot be read: then
// TheReadmeNamesTheSeams says why, and the cases below are not made.
std::vector<Seam> readmeSeams() {
  try {
    return readSeams(readFile(kSrc / "README.md"));
  } catch (const std::invalid_argument&) {
    return {};
  }
}

TEST(Seams, TheReadmeNamesTheSeams) { EXPECT_NO_THROW(readSeams(readFile(kSrc / "README.md"))); }

class SeamClient : public ::testing::TestWithParam<Seam> {};

TEST_P(SeamClient, ItsSeamIsAHeaderOfTheTopLayer) {
  const Seam& seam = GetParam();
  EXPECT_TRUE(fs::is_regular_file(kSrc / seam.header)) << "src/" << seam.header << " does not exist";
  EXPECT_EQ(layerOf(readLayers(readFile(kSrc / "README.md")), seam.header), 0)
      << seam.header << " is not in the top layer of src/";
}

TEST_P(SeamClient, ItsFilesIncludeOnlyWhatTheSeamsAllow) {
  const Seam& seam = GetParam();
  ASSERT_TRUE(fs::is_directory(kProject / seam.client)) << seam.client << " does not exist";
  size_t checked = 0;
  for (const std::string& name : sourceFiles(kProject / seam.client)) {
    const std::string file = seam.client + name;
    for (const Include& include : quotedIncludes(readFile(kProject / file))) {
      ++checked;
      EXPECT_NE(reachOf(kProject, seam, file, include.target), Reach::kRefused)
          << file << ":" << include.line << " includes \"" << include.target << "\": none of " << seam.client
          << "'s own files, no qdmm/, qdos/, zelcore9/ or qdhost/ header, not " << seam.header
          << " and none of the headers named beside it";
    }
  }
  EXPECT_GT(checked, 0u) << "no includes found under " << seam.client;
}

INSTANTIATE_TEST_SUITE_P(Readme, SeamClient, ::testing::ValuesIn(readmeSeams()),
                         [](const ::testing::TestParamInfo<Seam>& info) {
                           return info.param.client.substr(0, info.param.client.size() - 1);
                         });

// The reader of the block itself, on a small one.
TEST(Seams, TheReaderTakesAHeaderAndAFolderPerLine) {
  const std::vector<Seam> seams =
      readSeams("text\n```seams\nseams/a.h    one/   and words about it\n  more words\n\nseams/b.h two/\n"
                "seams/c.h three/ also: x/y/z.h w/v.h and words\n```\n");
  ASSERT_EQ(seams.size(), 3u);
  EXPECT_TRUE(seams[0].also.empty());
  EXPECT_EQ(seams[2].also, (std::vector<std::string>{"x/y/z.h", "w/v.h"}));
  EXPECT_EQ(seams[0].header, "seams/a.h");
  EXPECT_EQ(seams[0].client, "one/");
  EXPECT_EQ(seams[1].header, "seams/b.h");
  EXPECT_EQ(seams[1].client, "two/");
}

TEST(Seams, TheReaderRefusesWhatIsNoSeam) {
  const char* const blocks[] = {
      "```seams\nseams/a.h\n```\n",                      // no folder
      "```seams\none/  seams/a.h\n```\n",                // the two swapped
      "```seams\nseams/a.cpp  one/\n```\n",              // no header
      "```seams\na.h  one/\n```\n",                      // a header in no folder
      "```seams\nseams/a.h  one/deeper/\n```\n",         // a nested folder
      "```seams\nseams/a.h  one/\nseams/a.h  two/\n```\n",  // a header serving two folders
      "```seams\nseams/a.h  one/\nseams/b.h  one/\n```\n",  // a folder with two seams
      "```seams\n```\n",                                 // empty
      "```seams\nseams/a.h  one/\n",                     // never closed
      "```seams\nseams/a.h  one/  also: words\n```\n",  // also: with no header
  };
  for (const char* block : blocks) EXPECT_THROW(readSeams(block), std::invalid_argument) << block;
}

// The rule on a small project of its own under /tmp: a client folder lib/
// with a subfolder, the homes of the C ABI, the platform and the host, src/
// with two seams, and a second client's folder.
class SeamRule : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qdmm-structure-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << "no directory could be made under /tmp";
    root_ = pattern;
    for (const char* file : {"lib/a.cpp", "lib/own.h", "lib/sub/b.cpp", "lib/sub/near.h", "include/qdmm/fs.h",
                             "platform/qdos/qdos.h", "platform/zelcore9/zelcore9.h", "host/qdhost/host.h",
                             "src/block/block.h", "src/seams/lib.h", "src/seams/other.h", "other/x.h",
                             "other/deep/named.h"}) {
      fs::create_directories((root_ / file).parent_path());
      std::ofstream(root_ / file) << "\n";
    }
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  fs::path root_;
};

TEST_F(SeamRule, TellsWhatAClientFileReaches) {
  const Seam lib{"seams/lib.h", "lib/", {"other/deep/named.h", "other/absent.h"}};
  struct Case {
    const char* file;
    const char* target;
    Reach reach;
  };
  const Case cases[] = {
      {"lib/a.cpp", "own.h", Reach::kOwnFile},
      {"lib/sub/b.cpp", "near.h", Reach::kOwnFile},
      {"lib/sub/b.cpp", "own.h", Reach::kOwnFile},  // from the folder's root, its include path
      {"lib/a.cpp", "sub/near.h", Reach::kOwnFile},
      {"lib/a.cpp", "absent.h", Reach::kRefused},
      {"lib/a.cpp", "../other/x.h", Reach::kRefused},  // another folder's file
      {"lib/a.cpp", "../src/block/block.h", Reach::kRefused},
      {"lib/a.cpp", "qdmm/fs.h", Reach::kCAbi},
      {"lib/a.cpp", "qdmm/absent.h", Reach::kRefused},
      {"lib/a.cpp", "qdmm/../../src/block/block.h", Reach::kRefused},  // out of the C ABI's home
      {"lib/a.cpp", "qdos/qdos.h", Reach::kPlatform},
      {"lib/sub/b.cpp", "zelcore9/zelcore9.h", Reach::kPlatform},
      {"lib/a.cpp", "qdhost/host.h", Reach::kHost},
      {"lib/sub/b.cpp", "seams/lib.h", Reach::kSeam},
      {"lib/a.cpp", "seams/other.h", Reach::kRefused},  // another folder's seam
      {"lib/a.cpp", "block/block.h", Reach::kRefused},  // a layer of src/
      {"lib/a.cpp", "named.h", Reach::kAlso},           // named beside the seam, through the include path
      {"lib/a.cpp", "deep/named.h", Reach::kAlso},
      {"lib/a.cpp", "eep/named.h", Reach::kRefused},    // not at a folder's edge
  };
  for (const Case& c : cases)
    EXPECT_EQ(reachOf(root_, lib, c.file, c.target), c.reach) << c.file << " includes \"" << c.target << "\"";
}

}  // namespace
}  // namespace qdmm::structure
