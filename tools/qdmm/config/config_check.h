// The configuration check of `qdmm config FILE`: every line of the file the
// memory manager would misread, ignore or change, and every combination the
// configuration guide warns against, as findings an operator can act on.
//
// Severity: an error is a setting that must not reach a server (a key the
// module never reads, a value it wraps, lowers to a ceiling or refuses, a
// report directory it cannot write); a warning is a value the module adjusts
// as documented, or a choice with a known cost. Errors make the check fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/settings_table.h"

namespace qdmm::tool {

// One "key = value" line of an INI file as the server's parser reads it.
struct IniEntry {
  std::string section;  // as written
  std::string key;
  std::string value;
  unsigned line = 0;
};

// Every entry of the file in file order; nothing, with the reason in *error,
// when it cannot be read or parsed.
std::optional<std::vector<IniEntry>> scanIni(const std::string& path, std::string* error);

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

// entries: what the file says; settings: what the module derives from it.
std::vector<Finding> checkConfig(const std::vector<IniEntry>& entries, const EffectiveSettings& settings);

const char* severityText(Severity s);

// Levenshtein distance without regard to case, for the suggestions.
std::size_t editDistance(const std::string& a, const std::string& b);

}  // namespace qdmm::tool
