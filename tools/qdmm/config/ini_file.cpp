/*
 * Reads a configuration file through inih into a list of entries with line numbers, and holds the
 * name and blank rules used on them. One Scan serves both inih callbacks: readLine advances its
 * line count, then addEntry stamps the entry with it. A file that cannot be opened or parsed gives
 * no entries at all, only a reason.
 */
#include "ini_file.h"

#include <ini.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

namespace qdmm::tool {
namespace {

// inih reads the file line by line through this reader, so the handler
// knows the number of the line it is given.
struct Scan {
  FILE* file;
  unsigned line = 0;
  std::vector<IniEntry> entries;
};

char* readLine(char* buffer, int size, void* stream) {
  Scan* scan = static_cast<Scan*>(stream);
  char* got = std::fgets(buffer, size, scan->file);
  if (got != nullptr) ++scan->line;
  return got;
}

int addEntry(void* user, const char* section, const char* key, const char* value) {
  Scan* scan = static_cast<Scan*>(user);
  // inih passes its own buffers, so the strings are copied here before the next line overwrites
  // them.
  scan->entries.push_back({section, key, value, scan->line});
  // Nonzero tells inih the entry was accepted; 0 would count as an error on this line.
  return 1;
}

}  // namespace

std::optional<std::vector<IniEntry>> scanIni(const std::string& path, std::string* error) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
  if (!file) {
    *error = "cannot open config file " + path;
    return std::nullopt;
  }
  Scan scan{file.get(), 0, {}};
  // The same Scan goes in as stream and as user data, which is how addEntry sees the line readLine
  // has just fetched.
  const int result = ini_parse_stream(readLine, &scan, addEntry, &scan);
  if (result != 0) {
    *error = "config file " + path + ": syntax error at line " + std::to_string(result);
    return std::nullopt;
  }
  return std::move(scan.entries);
}

std::string lowered(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative char values, which
  // bytes above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool sameName(const std::string& a, const std::string& b) { return lowered(a) == lowered(b); }

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  // A character other than a blank exists here, so the last one is found too: "  a b\r\n" has
  // first 2 and last 4, giving the three characters "a b".
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace qdmm::tool
