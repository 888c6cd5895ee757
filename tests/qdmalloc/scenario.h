// Child scenarios: code that must run in a process of its own (its own
// QDMALLOC_OPTIONS, or an end the test watches from outside), selected by
// "--child <name>" (preload_main.cpp). A scenario's return value is the
// process's exit status.
#pragma once

namespace qdmalloc_test {

using ScenarioFn = int (*)();

struct ScenarioRegistration {
  ScenarioRegistration(const char* name, ScenarioFn fn);
};

ScenarioFn findScenario(const char* name);

}  // namespace qdmalloc_test

#define QDMALLOC_SCENARIO(name)                                                   \
  static int scenario_##name();                                                   \
  static const ::qdmalloc_test::ScenarioRegistration registration_##name{#name,   \
                                                                       scenario_##name}; \
  static int scenario_##name()
