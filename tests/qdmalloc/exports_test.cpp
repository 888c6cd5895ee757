// libqdmalloc.so shows a program the malloc family and nothing else: none
// of the module's entries, none of qdos's or zelcore9's functions, which a
// program or another library could otherwise bind to.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

// The names of the defined symbols of the library's dynamic symbol table.
std::set<std::string> exportedSymbols(const std::string& library) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only '" + library + "'";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    char address[64], kind[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", address, kind, name) == 3) names.insert(name);
  }
  pclose(out);
  return names;
}

TEST(QdmallocExports, OnlyTheMallocFamily) {
  const char* library = std::getenv("QDMALLOC_LIBRARY");
  ASSERT_NE(library, nullptr);
  const std::set<std::string> names = exportedSymbols(library);
  ASSERT_FALSE(names.empty()) << "could not read the dynamic symbols of " << library;
  EXPECT_EQ(names, (std::set<std::string>{"malloc", "free", "calloc", "realloc", "reallocarray", "posix_memalign",
                                          "aligned_alloc", "memalign", "valloc", "pvalloc", "malloc_usable_size"}));
}

}  // namespace
