// libqdmalloc.so shows a program the malloc family and nothing else: none
// of the module's entries, none of qdos's or zelcore9's functions, which a
// program or another library could otherwise bind to. And its own
// initialiser, which lets the module start, runs after those of the
// module's objects (qdmalloc/ready.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/dynamic_symbols.h"

namespace {

using qdmm::test::commandOutput;
using qdmm::test::exportedSymbols;

TEST(QdmallocExports, OnlyTheMallocFamily) {
  const char* library = std::getenv("QDMALLOC_LIBRARY");
  ASSERT_NE(library, nullptr);
  const std::set<std::string> names = exportedSymbols(library);
  ASSERT_FALSE(names.empty()) << "could not read the dynamic symbols of " << library;
  EXPECT_EQ(names, (std::set<std::string>{"malloc", "free", "calloc", "realloc", "reallocarray", "posix_memalign",
                                          "aligned_alloc", "memalign", "valloc", "pvalloc", "malloc_usable_size"}));
}

}  // namespace

namespace {

// The entries of .init_array in the order the loader runs them: the
// section's bytes as objdump -s dumps them, 8-byte little-endian words.
std::vector<uint64_t> initialisers(const std::string& library) {
  std::vector<unsigned char> bytes;
  std::istringstream lines(commandOutput("objdump -s -j .init_array '" + library + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 2 || line[0] != ' ') continue;
    std::istringstream words(line.substr(0, line.find("  ", 1)));
    std::string address, word;
    words >> address;
    while (words >> word)
      for (size_t i = 0; i + 1 < word.size(); i += 2) bytes.push_back(static_cast<unsigned char>(std::stoul(word.substr(i, 2), nullptr, 16)));
  }
  std::vector<uint64_t> entries;
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = v << 8 | bytes[i + static_cast<size_t>(b)];
    entries.push_back(v);
  }
  return entries;
}

TEST(QdmallocInitialisers, TheLibrarysOwnRunsLast) {
  const char* library = std::getenv("QDMALLOC_LIBRARY");
  ASSERT_NE(library, nullptr);
  const std::string symbol = commandOutput(std::string("nm '") + library + "' | grep libraryInitialised");
  ASSERT_FALSE(symbol.empty()) << "no libraryInitialised in the symbol table of " << library;
  const uint64_t address = std::stoull(symbol.substr(0, symbol.find(' ')), nullptr, 16);
  const std::vector<uint64_t> entries = initialisers(library);
  ASSERT_GE(entries.size(), 2u) << "could not read .init_array of " << library;
  EXPECT_EQ(entries.back(), address);
}

}  // namespace
