/*
 * Turns two fenced blocks of a README text into checked lists: the layer folders and the seams.
 * Both readers take the same path: fencedBlock cuts out the block's lines with their README line
 * numbers, describes drops the lines that only carry text, and wordsOf splits the rest so that the
 * word predicates can judge each entry. Whatever does not fit ends in std::invalid_argument, so a
 * caller gets a complete, non-empty list or none. layerOf then looks paths up in the list that
 * readLayers returned.
 */
#include "readme_blocks.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace qdmm::structure {

namespace {

struct BlockLine {
  int number;  // in the README, from 1
  std::string text;
};

[[noreturn]] void refuse(const std::string& block, int number, const std::string& why) {
  throw std::invalid_argument("src/README.md, ```" + block + " block, line " + std::to_string(number) + ": " + why);
}

// The lines between "```name" and the closing fence.
std::vector<BlockLine> fencedBlock(const std::string& readme, const std::string& name) {
  std::istringstream in(readme);
  std::vector<BlockLine> lines;
  std::string line;
  bool inside = false;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!inside) {
      // The whole line must equal the fence and name: a trailing space or a longer name does not
      // open the block.
      inside = line == "```" + name;
      continue;
    }
    // Any line starting with a fence closes the block, and the first block of that name is the
    // only one read.
    if (line.rfind("```", 0) == 0) return lines;
    lines.push_back({number, line});
  }
  // Reached at end of input; inside tells a block that was never closed from one that was never
  // opened.
  throw std::invalid_argument("src/README.md has no " + std::string(inside ? "end to its ```" : "```") + name +
                              " block");
}

std::vector<std::string> wordsOf(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// One folder name and its slash: "dir/".
bool isFolder(const std::string& word) {
  // The size test refuses a bare "/"; the slash search below refuses nested folders, as
  // "low/inner/" leaves "low/inner".
  if (word.size() < 2 || word.back() != '/') return false;
  const std::string name = word.substr(0, word.size() - 1);
  return name != "." && name != ".." && name.find_first_of("/*") == std::string::npos;
}

// A header in one folder: "dir/name.h".
bool isFolderHeader(const std::string& word) {
  // Splitting at the first slash leaves "sub/x.h" as the name in "dir/sub/x.h", which the search
  // for a slash then refuses.
  const size_t slash = word.find('/');
  if (slash == std::string::npos) return false;
  const std::string name = word.substr(slash + 1);
  return isFolder(word.substr(0, slash + 1)) && name.size() > 2 && name.ends_with(".h") &&
         name.find_first_of("/*") == std::string::npos;
}

// An empty line, or one that carries on the description of the entry above.
bool describes(const BlockLine& line) {
  // The cast matters because isspace is undefined for negative char values, which UTF-8 bytes can
  // be. A line that passes as an entry starts with a non-space, so wordsOf gives it at least one
  // word.
  return line.text.empty() || std::isspace(static_cast<unsigned char>(line.text[0])) != 0;
}

// A header of the project: "dir/.../name.h".
bool isProjectHeader(const std::string& word) {
  const size_t slash = word.rfind('/');
  const bool named = slash != std::string::npos && slash > 0 && word.size() - slash - 1 > 2;  // "x.h" at least
  return named && word.ends_with(".h") && word.find('*') == std::string::npos && word.find("..") == std::string::npos &&
         word[0] != '/';
}

// The headers a seam line names after "also:", its third word.
std::vector<std::string> alsoNamed(const std::vector<std::string>& words, int number) {
  std::vector<std::string> also;
  if (words.size() < 3 || words[2] != "also:") return also;
  // The first word that is no header starts the description: "also: a/x.h b/y.h for tests" yields
  // two headers.
  for (size_t i = 3; i < words.size() && isProjectHeader(words[i]); ++i) also.push_back(words[i]);
  if (also.empty()) refuse("seams", number, "\"also:\" names no header (\"dir/name.h\")");
  return also;
}

}  // namespace

std::vector<std::string> readLayers(const std::string& readme) {
  std::vector<std::string> layers;
  for (const BlockLine& line : fencedBlock(readme, "layers")) {
    if (describes(line)) continue;
    const std::string first = wordsOf(line.text).front();
    // Tested before isFolder, which would refuse a word such as "below:".
    if (first.back() == ':') continue;  // a note
    if (!isFolder(first))
      refuse("layers", line.number, "\"" + first + "\" is not one folder (\"dir/\"): a layer names its folder only");
    // A repeated folder could never be reached by layerOf, which stops at the first match.
    if (std::find(layers.begin(), layers.end(), first) != layers.end())
      refuse("layers", line.number, first + " names a second layer");
    layers.push_back(first);
  }
  if (layers.empty()) throw std::invalid_argument("src/README.md's ```layers block names no layer");
  return layers;
}

int layerOf(const std::vector<std::string>& layers, const std::string& file) {
  const size_t slash = file.find('/');
  if (slash == std::string::npos) return -1;
  // The slash stays in the key, so "lowest/a.h" does not match "low/", while "low/deeper/a.h"
  // does.
  const auto at = std::find(layers.begin(), layers.end(), file.substr(0, slash + 1));
  return at == layers.end() ? -1 : static_cast<int>(at - layers.begin());
}

std::vector<Seam> readSeams(const std::string& readme) {
  std::vector<Seam> seams;
  for (const BlockLine& line : fencedBlock(readme, "seams")) {
    if (describes(line)) continue;
    const std::vector<std::string> words = wordsOf(line.text);
    if (words.size() < 2 || !isFolderHeader(words[0]) || !isFolder(words[1]))
      refuse("seams", line.number, "a seam is a header (\"dir/name.h\") and the folder (\"dir/\") it serves");
    // Keeps headers and clients paired one to one; headers listed after "also:" are not compared.
    for (const Seam& s : seams) {
      if (s.header == words[0]) refuse("seams", line.number, words[0] + " serves a second folder");
      if (s.client == words[1]) refuse("seams", line.number, words[1] + " is given a second seam");
    }
    seams.push_back({words[0], words[1], alsoNamed(words, line.number)});
  }
  if (seams.empty()) throw std::invalid_argument("src/README.md's ```seams block names no seam");
  return seams;
}

}  // namespace qdmm::structure
