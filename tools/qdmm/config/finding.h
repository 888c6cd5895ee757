// One finding of the configuration check: what is wrong with a line (or a
// combination of lines) and what the module makes of it.
//
// Severity: an error is a setting that must not reach a server (a key the
// module never reads, a value it wraps, lowers to a ceiling or refuses, a
// report directory it cannot write); a warning is a value the module adjusts
// as documented, or a choice with a known cost. Errors make the check fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qdmm::tool {

enum class Severity { Error, Warning };

struct Finding {
  Severity severity;
  std::string section;
  std::string key;         // empty: the finding is about the section
  unsigned line = 0;       // 0: no single line (a combination, a missing key)
  std::string message;     // what is wrong and what the module makes of it
  std::string suggestion;  // the known name closest to a misspelled one
  std::optional<uint32_t> uses;  // the value the module will use, when it differs from the written one
};

const char* severityText(Severity s);

}  // namespace qdmm::tool
