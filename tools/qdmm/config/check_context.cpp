/*
 * Gathers the findings of all check groups and tells them which line of the file set a key.
 */
#include "check_context.h"

#include <algorithm>
#include <optional>

namespace qdmm::tool {

// The reference lasts only until the next add, which may move the vector's contents. Complete the
// finding at once.
Finding& CheckContext::add(Severity sev, std::string section, std::string key, unsigned line, std::string message) {
  found_.push_back({sev, std::move(section), std::move(key), line, std::move(message), "", std::nullopt});
  return found_.back();
}

const IniEntry* CheckContext::entryOf(const char* section, const std::string& key) const {
  const IniEntry* last = nullptr;
  for (const IniEntry& e : entries_)
    if (sameName(e.section, section) && sameName(e.key, key)) last = &e;
  return last;
}

unsigned CheckContext::lineOf(const char* section, const std::string& key) const {
  const IniEntry* e = entryOf(section, key);
  return e ? e->line : 0;
}

unsigned CheckContext::lineOfKey(std::size_t i) const { return lineOf(kMemorySection, settings_.keys[i].key); }

bool CheckContext::configured(std::size_t i) const { return settings_.keys[i].state == KeyState::Configured; }

std::vector<Finding> CheckContext::findingsByLine() {
  std::stable_sort(found_.begin(), found_.end(), [](const Finding& a, const Finding& b) {
    return (a.line == 0 ? ~0u : a.line) < (b.line == 0 ? ~0u : b.line);
  });
  // Moves the findings out, so call this once, after all checks.
  return std::move(found_);
}

}  // namespace qdmm::tool
