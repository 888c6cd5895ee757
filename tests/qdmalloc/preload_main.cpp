// The preload tests' program: GoogleTest, or with "--child <name>" one of
// the child scenarios.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "scenario.h"

namespace qdmalloc_test {

namespace {
std::map<std::string, ScenarioFn>& scenarios() {
  // Built on first use, because registrations run as static initialisers whose order across source
  // files is not fixed; a namespace-scope map might not exist yet.
  static std::map<std::string, ScenarioFn> all;
  return all;
}
}  // namespace

ScenarioRegistration::ScenarioRegistration(const char* name, ScenarioFn fn) { scenarios()[name] = fn; }

ScenarioFn findScenario(const char* name) {
  auto it = scenarios().find(name);
  return it == scenarios().end() ? nullptr : it->second;
}

}  // namespace qdmalloc_test

int main(int argc, char** argv) {
  // A child run returns before GoogleTest is initialised, so its output holds no test report and
  // its exit status is the scenario's own.
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
    qdmalloc_test::ScenarioFn fn = qdmalloc_test::findScenario(argv[2]);
    if (fn == nullptr) {
      std::fprintf(stderr, "no scenario %s\n", argv[2]);
      return 100;
    }
    return fn();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
