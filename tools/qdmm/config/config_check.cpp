#include "config_check.h"

#include <ini.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <memory>

#include "common/report_dir.h"
#include "seams/tool.h"

namespace qdmm::tool {
namespace {

constexpr const char* kPathKeys[] = {"FSReportPath", "EventLogPath"};
constexpr uint64_t kLargestBtreeChunk = 0x7FFFFFFF;
// The smallest node block FSBTREESIZE can make (a node of 0 bytes).
constexpr uint64_t kSmallestNodeBlock = 32;

// Indices of the integer keys, in reading order.
enum Key : std::size_t {
  kReleaseCommon, kReleaseLarge, kReleaseSmall, kReleaseSession,
  kGrowCommon, kGrowLarge, kGrowSmall, kGrowSession,
  kInitialLarge, kInitialSmall, kInitialPerm, kInitialSession, kInitialTemp,
  kPermChunk, kTempChunk, kLargeNodes, kSmallNodes,
  kLargeMax, kSmallMax,
};
static_assert(kSmallMax + 1 == tool_seam::kIntegerKeyCount);

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool sameName(const std::string& a, const std::string& b) { return lowered(a) == lowered(b); }

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The known name closest to name, when it is close enough to be a slip:
// within a third of the name's length.
std::string nearest(const std::string& name, const std::vector<std::string>& known) {
  std::string best;
  std::size_t bestDistance = std::string::npos;
  for (const std::string& k : known) {
    const std::size_t d = editDistance(name, k);
    if (d < bestDistance) bestDistance = d, best = k;
  }
  return bestDistance * 3 <= std::max(name.size(), best.size()) ? best : "";
}

std::vector<std::string> memoryKeyNames() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < tool_seam::kIntegerKeyCount; ++i) names.emplace_back(tool_seam::integerKey(i).name);
  names.insert(names.end(), std::begin(tool_seam::kLaterMemoryKeys), std::end(tool_seam::kLaterMemoryKeys));
  return names;
}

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
  scan->entries.push_back({section, key, value, scan->line});
  return 1;
}

class Checker {
 public:
  Checker(const std::vector<IniEntry>& entries, const EffectiveSettings& s) : entries_(entries), s_(s) {}

  std::vector<Finding> run() {
    names();
    values();
    combinations();
    subPools();
    paths();
    std::stable_sort(found_.begin(), found_.end(), [](const Finding& a, const Finding& b) {
      return (a.line == 0 ? ~0u : a.line) < (b.line == 0 ? ~0u : b.line);
    });
    return std::move(found_);
  }

 private:
  // GlobalSubPools: a count above the most is lowered at set-up; 0 and an
  // unreadable value take the default of four per CPU.
  void subPools() {
    const IniEntry* e = entryOf(kMemorySection, "GlobalSubPools");
    if (e == nullptr) return;
    const std::string written = trimmed(e->value);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(written.c_str(), &end, 10);
    if (written.empty() || *end != '\0' || errno != 0 || written[0] == '-') {
      add(Severity::Warning, kMemorySection, e->key, e->line,
          "'" + written + "' is not a count: the global pool takes its default of " +
              std::to_string(tool_seam::kSubPoolsPerCpu) + " sub-pools per CPU");
    } else if (v > tool_seam::kMostSubPools) {
      add(Severity::Warning, kMemorySection, e->key, e->line,
          written + " is above the most of " + std::to_string(tool_seam::kMostSubPools) +
              " sub-pools: set-up logs \"GlobalSubPools lowered to " + std::to_string(tool_seam::kMostSubPools) + "\"");
    }
  }

  Finding& add(Severity sev, std::string section, std::string key, unsigned line, std::string message) {
    found_.push_back({sev, std::move(section), std::move(key), line, std::move(message), "", std::nullopt});
    return found_.back();
  }

  // The last line that sets key in section (the value that counts).
  const IniEntry* entryOf(const char* section, const std::string& key) const {
    const IniEntry* last = nullptr;
    for (const IniEntry& e : entries_)
      if (sameName(e.section, section) && sameName(e.key, key)) last = &e;
    return last;
  }
  unsigned lineOf(const char* section, const std::string& key) const {
    const IniEntry* e = entryOf(section, key);
    return e ? e->line : 0;
  }

  // Sections and keys the module does not read, and keys set twice.
  void names() {
    const std::vector<std::string> memoryKeys = memoryKeyNames();
    const std::vector<std::string> ioKeys(std::begin(kPathKeys), std::end(kPathKeys));
    const std::vector<std::string> sections = {kMemorySection, kIoSection};
    std::map<std::string, const IniEntry*> seen;
    std::map<std::string, bool> sectionNoted;
    for (const IniEntry& e : entries_) {
      const bool memory = sameName(e.section, kMemorySection), io = sameName(e.section, kIoSection);
      if (!memory && !io) {
        // Other modules' sections are theirs; one named almost like ours is a slip.
        const std::string near = nearest(e.section, sections);
        if (!near.empty() && !sectionNoted[lowered(e.section)]) {
          sectionNoted[lowered(e.section)] = true;
          add(Severity::Error, e.section, "", e.line,
              "section [" + e.section + "] is not read by the memory manager: its keys are ignored")
              .suggestion = near;
        }
        continue;
      }
      const std::vector<std::string>& known = memory ? memoryKeys : ioKeys;
      const bool isKnown = std::any_of(known.begin(), known.end(), [&](const std::string& k) { return sameName(k, e.key); });
      if (!isKnown) {
        const std::vector<std::string>& other = memory ? ioKeys : memoryKeys;
        const bool elsewhere = std::any_of(other.begin(), other.end(), [&](const std::string& k) { return sameName(k, e.key); });
        if (elsewhere) {
          add(Severity::Error, e.section, e.key, e.line,
              e.key + " is read from section [" + (memory ? kIoSection : kMemorySection) + "], not from [" + e.section +
                  "]: here it is ignored");
          continue;
        }
        const std::string near = nearest(e.key, known);
        if (memory) {
          add(Severity::Error, e.section, e.key, e.line, "unknown key " + e.key + ": the memory manager ignores it")
              .suggestion = near;
        } else if (!near.empty()) {
          // [I/O Management] holds other modules' keys too: only a near miss is worth a word.
          add(Severity::Warning, e.section, e.key, e.line, e.key + " is not read by the memory manager").suggestion = near;
        }
        continue;
      }
      const std::string id = lowered(e.section) + "\n" + lowered(e.key);
      if (const auto it = seen.find(id); it != seen.end())
        add(Severity::Warning, e.section, e.key, e.line,
            e.key + " is set again (first on line " + std::to_string(it->second->line) + "): only this value (" +
                trimmed(e.value) + ") counts");
      seen[id] = &e;
    }
  }

  // Each integer key's value against what the module makes of it.
  void values() {
    for (std::size_t i = 0; i < s_.keys.size(); ++i) {
      const KeyReading& k = s_.keys[i];
      if (k.state == KeyState::Default) continue;
      const unsigned line = lineOf(kMemorySection, k.key);
      const std::string written = trimmed(k.text);
      if (k.state == KeyState::Invalid) {
        add(Severity::Error, kMemorySection, k.key, line,
            "'" + written + "' is not a 32-bit decimal integer: the configuration service refuses it and the "
            "module's set-up fails (\"GlobalConstructor() failed\")" +
                (s_.invalid == i ? ", leaving the keys after it unread" : ""));
        continue;
      }
      const uint32_t uses = usedValue(i);
      std::string adjusted;
      for (const Adjustment& a : s_.adjustments)
        if (a.key == i) adjusted += (adjusted.empty() ? "" : "; ") + ("\"" + a.line + "\"");
      const bool negative = !written.empty() && written[0] == '-';
      const tool_seam::IntegerKeyFacts facts = tool_seam::integerKey(i);
      if (negative) {
        Finding& f = add(Severity::Error, kMemorySection, k.key, line,
                         written + " is negative: the module reads it as its 32-bit pattern " + std::to_string(k.value) +
                             (adjusted.empty() ? "" : " and set-up logs " + adjusted));
        f.uses = uses;
        continue;
      }
      if (!adjusted.empty()) {
        // Every raise and lower set-up logs takes a value out of its range.
        std::string why;
        if (facts.most != 0)
          why = "above the ceiling of " + std::to_string(facts.most) + " chunks";
        else if ((i == kPermChunk || i == kTempChunk) && adjusted.find(" raised to ") == std::string::npos)
          why = "too large for a block's size word";
        else if (i == kPermChunk || i == kTempChunk)
          why = k.value <= 16 ? "too small to hold one block between the chunk's sentinels"
                              : "so large that its rounding overflows 32 bits";
        else if (i == kLargeNodes || i == kSmallNodes)
          why = "a B-tree chunk needs at least one node";
        const bool error = !(i == kLargeNodes || i == kSmallNodes);
        add(error ? Severity::Error : Severity::Warning, kMemorySection, k.key, line,
            written + " is " + why + ": set-up logs " + adjusted)
            .uses = uses;
        continue;
      }
      if ((i == kPermChunk || i == kTempChunk) && uses != k.value)
        add(Severity::Warning, kMemorySection, k.key, line,
            written + " is rounded up to 16 more than a multiple of 32 (the chunk's two 8-byte sentinels)")
            .uses = uses;
    }
  }

  // What the module stores for integer key i, after its rules.
  uint32_t usedValue(std::size_t i) const {
    const auto& c = s_.classes;
    switch (static_cast<Key>(i)) {
      case kReleaseCommon: return c[tool_seam::kPerm].releaseCount;
      case kReleaseLarge: return c[tool_seam::kLargeBtree].releaseCount;
      case kReleaseSmall: return c[tool_seam::kSmallBtree].releaseCount;
      case kReleaseSession: return s_.keys[kReleaseSession].value;
      case kGrowCommon: return c[tool_seam::kPerm].growCount;
      case kGrowLarge: return c[tool_seam::kLargeBtree].growCount;
      case kGrowSmall: return c[tool_seam::kSmallBtree].growCount;
      case kGrowSession: return s_.sessionGrowCount;
      case kInitialLarge: return c[tool_seam::kLargeBtree].initialCommonPool;
      case kInitialSmall: return c[tool_seam::kSmallBtree].initialCommonPool;
      case kInitialPerm: return c[tool_seam::kPerm].initialCommonPool;
      case kInitialSession: return s_.initialSessionPool;
      case kInitialTemp: return c[tool_seam::kTemp].initialCommonPool;
      case kPermChunk: return c[tool_seam::kPerm].chunkBytes;
      case kTempChunk: return c[tool_seam::kTemp].chunkBytes;
      case kLargeNodes: return c[tool_seam::kLargeBtree].nodes;
      case kSmallNodes: return c[tool_seam::kSmallBtree].nodes;
      case kLargeMax: return c[tool_seam::kLargeBtree].maxCommonPool;
      case kSmallMax: return c[tool_seam::kSmallBtree].maxCommonPool;
    }
    return 0;
  }

  bool configured(std::size_t i) const { return s_.keys[i].state == KeyState::Configured; }
  unsigned lineOfKey(std::size_t i) const { return lineOf(kMemorySection, s_.keys[i].key); }

  // The combinations the configuration guide warns against.
  void combinations() {
    if (s_.invalid) return;  // set-up stops before these matter
    const auto& c = s_.classes;
    if (s_.sessionGrowCount == 0)
      add(Severity::Error, kMemorySection, s_.keys[kGrowSession].key, lineOfKey(kGrowSession),
          "0: a refill adds no chunk, so every allocation that needs new room fails "
          "with the out-of-memory signal, in workspaces and the global pool alike, although the pools hold chunks");
    if (configured(kReleaseSession))
      add(Severity::Warning, kMemorySection, s_.keys[kReleaseSession].key, lineOfKey(kReleaseSession),
          "DecrementThresholdForSessionPool has no effect: the module reads it and uses it nowhere");
    const struct {
      std::size_t key;
      int cls;
      const char* pools;
    } releases[] = {{kReleaseCommon, tool_seam::kPerm, "the Perm and Temp pools are"},
                    {kReleaseLarge, tool_seam::kLargeBtree, "the LargeBtree pool is"},
                    {kReleaseSmall, tool_seam::kSmallBtree, "the SmallBtree pool is"}};
    for (const auto& r : releases)
      if (c[r.cls].releaseCount == 0)
        add(Severity::Warning, kMemorySection, s_.keys[r.key].key, lineOfKey(r.key),
            std::string("a release count of 0: ") + r.pools +
                " never trimmed, chunks that come back stay allocated until the server stops");
    const struct {
      std::size_t max, release, initial, nodes;
      int cls;
    } btree[] = {{kLargeMax, kReleaseLarge, kInitialLarge, kLargeNodes, tool_seam::kLargeBtree},
                 {kSmallMax, kReleaseSmall, kInitialSmall, kSmallNodes, tool_seam::kSmallBtree}};
    for (const auto& b : btree) {
      const ClassSettings& k = c[b.cls];
      const uint32_t least = k.releaseCount + k.initialCommonPool;
      if (s_.keys[b.max].value <= least && (configured(b.max) || configured(b.release) || configured(b.initial))) {
        const std::size_t at = configured(b.max) ? b.max : configured(b.initial) ? b.initial : b.release;
        add(Severity::Warning, kMemorySection, s_.keys[b.max].key, lineOfKey(at),
            std::to_string(s_.keys[b.max].value) + " is not above the release count plus the "
            "initial pool (" + std::to_string(k.releaseCount) + " + " + std::to_string(k.initialCommonPool) +
            "): the module raises it")
            .uses = k.maxCommonPool;
      }
      if (uint64_t{k.nodes} * kSmallestNodeBlock + 16 > kLargestBtreeChunk)
        add(Severity::Error, kMemorySection, s_.keys[b.nodes].key, lineOfKey(b.nodes),
            std::to_string(k.nodes) + " nodes make a chunk over 2147483647 bytes for any node size: FSBTREESIZE fails "
            "(\"FSBTREESIZE(): B-tree chunk size too large\") and the B-tree classes stay unsized");
      else if (k.chunkBytes == 0)
        add(Severity::Warning, kMemorySection, s_.keys[b.nodes].key, lineOfKey(b.nodes),
            std::to_string(k.nodes) + " nodes of " + std::to_string(k.nodeBytes) +
                " bytes (as qdmm run sizes them) make a chunk over 2147483647 bytes: FSBTREESIZE refuses it");
    }
    // Every initial Perm and Temp chunk must be granted at set-up.
    const uint64_t initialBytes = uint64_t{c[tool_seam::kPerm].initialCommonPool} * c[tool_seam::kPerm].chunkBytes +
                                  uint64_t{c[tool_seam::kTemp].initialCommonPool} * c[tool_seam::kTemp].chunkBytes;
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0 && initialBytes > uint64_t(pages) * uint64_t(pageSize))
      add(Severity::Warning, kMemorySection, "", 0,
          "the initial Perm and Temp pools take " + std::to_string(initialBytes) +
              " bytes at set-up, more than this machine's memory: if the system refuses any chunk the set-up fails");
  }

  void paths() {
    if (s_.reportPathKey.empty()) return;
    const unsigned line = lineOf(kIoSection, s_.reportPathKey);
    const std::string& dir = s_.reportPath;
    if (dir.empty()) {
      add(Severity::Warning, kIoSection, s_.reportPathKey, line,
          s_.reportPathKey + " is empty: no report is written, not even when a pool runs short");
      return;
    }
    if (std::optional<std::string> why = reportDirProblem(dir))
      add(Severity::Error, kIoSection, s_.reportPathKey, line,
          "report directory " + dir + " " + *why +
              ": the module does not create it, and drops every report without a message");
    if (dir[0] != '/') {
      char cwd[4096];
      const std::string here = getcwd(cwd, sizeof cwd) ? cwd : ".";
      add(Severity::Warning, kIoSection, s_.reportPathKey, line,
          "report directory " + dir + " is relative: the server resolves it against its own working directory "
          "(checked here against " + here + ")");
    }
  }

  const std::vector<IniEntry>& entries_;
  const EffectiveSettings& s_;
  std::vector<Finding> found_;
};

}  // namespace

std::optional<std::vector<IniEntry>> scanIni(const std::string& path, std::string* error) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
  if (!file) {
    *error = "cannot open config file " + path;
    return std::nullopt;
  }
  Scan scan{file.get(), 0, {}};
  const int result = ini_parse_stream(readLine, &scan, addEntry, &scan);
  if (result != 0) {
    *error = "config file " + path + ": syntax error at line " + std::to_string(result);
    return std::nullopt;
  }
  return std::move(scan.entries);
}

std::vector<Finding> checkConfig(const std::vector<IniEntry>& entries, const EffectiveSettings& settings) {
  return Checker(entries, settings).run();
}

const char* severityText(Severity s) { return s == Severity::Error ? "error" : "warning"; }

std::size_t editDistance(const std::string& a, const std::string& b) {
  const std::string x = lowered(a), y = lowered(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[y.size()];
}

}  // namespace qdmm::tool
