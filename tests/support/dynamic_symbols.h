// The names a shared library exports: the defined symbols of its dynamic
// symbol table, as nm -D lists them. What a program or another library can
// bind to is exactly this set, so export checks compare against it.
#pragma once

#include <cstdio>
#include <set>
#include <string>

namespace qdmm::test {

// Empty when nm cannot be run or reads nothing; callers treat an empty set
// as "could not read", since every library they check exports something.
inline std::set<std::string> exportedSymbols(const std::string& library) {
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

}  // namespace qdmm::test
