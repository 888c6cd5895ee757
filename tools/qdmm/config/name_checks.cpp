// Sections and keys the module does not read, and keys set twice.
#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "checks.h"
#include "near_names.h"
#include "seams/tool.h"

namespace qdmm::tool {
namespace {

constexpr const char* kPathKeys[] = {"FSReportPath", "EventLogPath"};

std::vector<std::string> memoryKeyNames() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < tool_seam::kIntegerKeyCount; ++i) names.emplace_back(tool_seam::integerKey(i).name);
  names.insert(names.end(), std::begin(tool_seam::kLaterMemoryKeys), std::end(tool_seam::kLaterMemoryKeys));
  return names;
}

bool named(const std::vector<std::string>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return sameName(n, name); });
}

// The entries one by one, in file order: what was seen so far decides
// whether a section was noted already and whether a key is set again.
class NameCheck {
 public:
  explicit NameCheck(CheckContext& c)
      : c_(c), memoryKeys_(memoryKeyNames()), ioKeys_(std::begin(kPathKeys), std::end(kPathKeys)) {}

  void entry(const IniEntry& e) {
    const bool memory = sameName(e.section, kMemorySection), io = sameName(e.section, kIoSection);
    if (!memory && !io) return otherSection(e);
    if (!knownKey(e, memory)) return;
    setOnce(e);
  }

 private:
  // Other modules' sections are theirs; one named almost like ours is a slip.
  void otherSection(const IniEntry& e) {
    const std::string near = nearest(e.section, {kMemorySection, kIoSection});
    if (near.empty() || sectionNoted_[lowered(e.section)]) return;
    sectionNoted_[lowered(e.section)] = true;
    c_.add(Severity::Error, e.section, "", e.line,
           "section [" + e.section + "] is not read by the memory manager: its keys are ignored")
        .suggestion = near;
  }

  // Whether the module reads the key from the entry's section; one it does
  // not read there is a finding.
  bool knownKey(const IniEntry& e, bool memory) {
    const std::vector<std::string>& known = memory ? memoryKeys_ : ioKeys_;
    if (named(known, e.key)) return true;
    if (named(memory ? ioKeys_ : memoryKeys_, e.key)) {
      c_.add(Severity::Error, e.section, e.key, e.line,
             e.key + " is read from section [" + (memory ? kIoSection : kMemorySection) + "], not from [" +
                 e.section + "]: here it is ignored");
      return false;
    }
    const std::string near = nearest(e.key, known);
    if (memory) {
      c_.add(Severity::Error, e.section, e.key, e.line, "unknown key " + e.key + ": the memory manager ignores it")
          .suggestion = near;
    } else if (!near.empty()) {
      // [I/O Management] holds other modules' keys too: only a near miss is worth a word.
      c_.add(Severity::Warning, e.section, e.key, e.line, e.key + " is not read by the memory manager").suggestion =
          near;
    }
    return false;
  }

  void setOnce(const IniEntry& e) {
    const std::string id = lowered(e.section) + "\n" + lowered(e.key);
    if (const auto it = seen_.find(id); it != seen_.end())
      c_.add(Severity::Warning, e.section, e.key, e.line,
             e.key + " is set again (first on line " + std::to_string(it->second->line) + "): only this value (" +
                 trimmed(e.value) + ") counts");
    seen_[id] = &e;
  }

  CheckContext& c_;
  const std::vector<std::string> memoryKeys_;
  const std::vector<std::string> ioKeys_;
  std::map<std::string, const IniEntry*> seen_;  // by lowered section and key
  std::map<std::string, bool> sectionNoted_;     // by lowered section
};

}  // namespace

void checkNames(CheckContext& c) {
  NameCheck check(c);
  for (const IniEntry& e : c.entries()) check.entry(e);
}

}  // namespace qdmm::tool
