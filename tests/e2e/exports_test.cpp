// The loadable module shows the server exactly two symbols: modMain and
// modverQuery. Everything else stays inside, so that no other module can
// bind to the allocator's internals (or be bound by them).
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

TEST(Exports, OnlyModMainAndModverQuery) {
  const char* library = std::getenv("QDMM_MODULE_PATH");
  ASSERT_NE(library, nullptr);
  std::set<std::string> names = exportedSymbols(library);
  ASSERT_FALSE(names.empty()) << "could not read the dynamic symbols of " << library;
  EXPECT_EQ(names, (std::set<std::string>{"modMain", "modverQuery"}));
}

}  // namespace
