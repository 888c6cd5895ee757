// What the preload tests share: the check that the program really runs on
// libqdmalloc.so, and a run of this same program as a child process with
// its own QDMALLOC_OPTIONS (the options are read once, at the allocator's
// start, so a case that needs others runs in a fresh process).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qdmalloc_test {

// The file that defines the malloc this program calls ("" if unknown).
std::string mallocProvider();

// Every preload case first checks that malloc really is the library's.
class PreloadedTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(mallocProvider().find("libqdmalloc"), std::string::npos)
        << "malloc comes from " << mallocProvider() << ", not from the preloaded library";
  }
};

// Writes a pattern made from seed over n bytes at p, and tells whether they
// still hold it.
void stamp(void* p, size_t n, uint32_t seed);
bool holdsStamp(const void* p, size_t n, uint32_t seed);

struct ChildRun {
  int status = -1;  // as waitpid reports it
  std::string out;  // what the child wrote on stdout and stderr
};

// Runs this program again as "<self> --child <scenario>" with
// QDMALLOC_OPTIONS=options (unset when null), and waits for it.
ChildRun runChild(const char* scenario, const char* options);

}  // namespace qdmalloc_test
