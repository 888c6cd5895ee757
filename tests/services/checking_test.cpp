// The checking build's asserts: below their level they evaluate nothing; at
// their level a failed one stops the process with where and what.
#include <gtest/gtest.h>

#include <string>

#include "services/checking.h"

namespace {

TEST(CheckingMacros, EvaluateTheirArgumentsOnlyAtTheirLevel) {
  int asserts = 0, checks = 0;
  QDMM_ASSERT(++asserts > 0, "counted");
  QDMM_EXPENSIVE_CHECK((++checks, std::string()));
  EXPECT_EQ(asserts, QDMM_CHECKING >= 1 ? 1 : 0);
  EXPECT_EQ(checks, QDMM_CHECKING >= 2 ? 1 : 0);
}

TEST(CheckingMacrosDeathTest, AFailedAssertNamesItsPlaceConditionAndMessage) {
  if (QDMM_CHECKING < 1) GTEST_SKIP() << "asserts are compiled in by the checking build only";
  const int links = 2;
  EXPECT_DEATH(QDMM_ASSERT(links == 3, "next's prev link is b"),
               "checking_test\\.cpp:[0-9]+: check failed: links == 3: next's prev link is b");
}

TEST(CheckingMacrosDeathTest, AnExpensiveCheckFailsWithTheTextItGives) {
  if (QDMM_CHECKING < 2) GTEST_SKIP() << "expensive checks run at checking level 2 only";
  QDMM_EXPENSIVE_CHECK(std::string());  // sound: nothing happens
  EXPECT_DEATH(QDMM_EXPENSIVE_CHECK(std::string("chunk 0x10: tags differ")),
               "check failed: .*: chunk 0x10: tags differ");
}

}  // namespace
