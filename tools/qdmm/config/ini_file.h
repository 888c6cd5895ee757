// A configuration file read as the server's INI parser reads it, each entry
// with its line number, and the rules the parser applies to the names.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// Section and key names are read without regard to case.
std::string lowered(std::string s);
bool sameName(const std::string& a, const std::string& b);

// A value without the blanks and line ends around it, as findings quote it.
std::string trimmed(const std::string& s);

}  // namespace qdmm::tool
