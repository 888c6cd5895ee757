// What every group of the configuration check works on: the file's entries,
// the settings the module derives from them, and the findings so far.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/settings_table.h"
#include "finding.h"
#include "ini_file.h"

namespace qdmm::tool {

class CheckContext {
 public:
  CheckContext(const std::vector<IniEntry>& entries, const EffectiveSettings& settings)
      : entries_(entries), settings_(settings) {}

  const std::vector<IniEntry>& entries() const { return entries_; }
  const EffectiveSettings& settings() const { return settings_; }

  // A new finding, to be completed by the caller (suggestion, uses).
  Finding& add(Severity sev, std::string section, std::string key, unsigned line, std::string message);

  // The last line that sets key in section (the value that counts); null
  // when none does.
  const IniEntry* entryOf(const char* section, const std::string& key) const;
  // Its line number; 0 when no line sets it.
  unsigned lineOf(const char* section, const std::string& key) const;
  // The same for integer key i of MemoryManagement.
  unsigned lineOfKey(std::size_t i) const;
  // Whether the file gives integer key i a value the service reads.
  bool configured(std::size_t i) const;

  // The findings in line order, those of no single line last; findings of
  // one line keep the order they were made in.
  std::vector<Finding> findingsByLine();

 private:
  const std::vector<IniEntry>& entries_;
  const EffectiveSettings& settings_;
  std::vector<Finding> found_;
};

}  // namespace qdmm::tool
