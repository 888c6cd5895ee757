// The loadable module shows the server exactly two symbols: modMain and
// modverQuery. Everything else stays inside, so that no other module can
// bind to the allocator's internals (or be bound by them).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "support/dynamic_symbols.h"

namespace {

using qdmm::test::exportedSymbols;

TEST(Exports, OnlyModMainAndModverQuery) {
  const char* library = std::getenv("QDMM_MODULE_PATH");
  ASSERT_NE(library, nullptr);
  std::set<std::string> names = exportedSymbols(library);
  ASSERT_FALSE(names.empty()) << "could not read the dynamic symbols of " << library;
  EXPECT_EQ(names, (std::set<std::string>{"modMain", "modverQuery"}));
}

}  // namespace
