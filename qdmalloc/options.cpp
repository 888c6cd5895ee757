#include "options.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qdmm/services.h"
#include "seams/malloc.h"

namespace qdmalloc {

Options g_options{2, false, -1};

namespace {

constexpr uint32_t kBadValue = 2;  // the configuration service's answer for a value that is no number

// A copy of the variable, cut into NUL-terminated keys and values in place.
constexpr size_t kTextSize = 2048;
constexpr int kMostEntries = 64;
char g_text[kTextSize];
struct Entry {
  const char* key;
  const char* value;
};
Entry g_module[kMostEntries];
int g_moduleCount = 0;

bool sameKey(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// One of the module's MemoryManagement keys (seams/malloc.h), matched
// without regard to case as the server's configuration service does.
bool isModuleKey(const char* key) {
  for (std::size_t i = 0; i < qdmm::malloc_seam::kIntegerKeyCount; ++i)
    if (sameKey(qdmm::malloc_seam::integerKey(i).name, key)) return true;
  for (const char* k : qdmm::malloc_seam::kLaterMemoryKeys)
    if (sameKey(k, key)) return true;
  return false;
}

// The configuration service's number rule: decimal, an optional sign, from
// -2^31 to 2^32-1, stored as its 32-bit pattern.
bool parseNumber(const char* text, int64_t low, int64_t high, int64_t* out) {
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > (int64_t{1} << 40)) return false;
  }
  if (*p != '\0') return false;
  if (negative) v = -v;
  if (v < low || v > high) return false;
  *out = v;
  return true;
}

void warn(const char* what, const char* key) {
  char line[256];
  std::snprintf(line, sizeof line, "qdmalloc: QDMALLOC_OPTIONS: %s '%s' ignored", what, key);
  writeLine(g_options.logFd, line);
}

}  // namespace

void writeLine(int fd, const char* text) {
  char line[1024];
  size_t n = std::strlen(text);
  if (n > sizeof line - 1) n = sizeof line - 1;
  std::memcpy(line, text, n);
  line[n++] = '\n';
  for (size_t done = 0; done < n;) {
    const ssize_t w = write(fd, line + done, n - done);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

void readOptions() {
  // A set-user-ID or set-group-ID program ignores the variable, as the C
  // library does its own allocator's: its log= would otherwise let whoever
  // starts the program append to any file the program may write.
  const char* env = secure_getenv("QDMALLOC_OPTIONS");
  if (env == nullptr) return;
  std::strncpy(g_text, env, kTextSize - 1);
  const bool cut = std::strlen(env) > kTextSize - 1;

  // First pass: cut the text into entries; the log destination is opened
  // before any warning is written, so that warnings go where it says.
  Entry entries[kMostEntries];
  int count = 0;
  bool tooMany = false;
  for (char* p = g_text; *p != '\0';) {
    char* end = std::strchr(p, ',');
    if (end != nullptr) *end = '\0';
    if (*p != '\0') {
      if (count < kMostEntries) {
        char* eq = std::strchr(p, '=');
        if (eq != nullptr) *eq = '\0';
        entries[count++] = {p, eq != nullptr ? eq + 1 : nullptr};
      } else {
        tooMany = true;
      }
    }
    if (end == nullptr) break;
    p = end + 1;
  }
  for (int i = 0; i < count; ++i) {
    if (entries[i].value == nullptr || !sameKey(entries[i].key, "log")) continue;
    const int fd = open(entries[i].value, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      g_options.logFd = fd;
    } else {
      warn("log file cannot be opened, stderr is used:", entries[i].value);
    }
  }
  if (cut) warn("text longer than 2047 characters, its end is", "...");
  if (tooMany) warn("more than 64 entries, the rest are", "...");

  for (int i = 0; i < count; ++i) {
    const Entry& e = entries[i];
    if (e.value == nullptr) {
      warn("entry without '=' is", e.key);
      continue;
    }
    int64_t v = 0;
    if (sameKey(e.key, "log")) continue;
    if (sameKey(e.key, "stats")) {
      if (parseNumber(e.value, 0, 1, &v)) {
        g_options.stats = v == 1;
      } else {
        warn("stats takes 0 or 1; the value of", e.key);
      }
    } else if (sameKey(e.key, "chunk_budget")) {
      if (parseNumber(e.value, 0, INT64_C(1) << 40, &v)) {
        g_options.chunkBudget = v;
      } else {
        warn("chunk_budget takes a count; the value of", e.key);
      }
    } else if (isModuleKey(e.key)) {
      g_module[g_moduleCount++] = e;  // checked by the module's own read
    } else {
      warn("unknown key", e.key);
    }
  }
}

uint32_t readConfigValue(const char* section, const char* key, uint32_t* value) {
  if (section == nullptr || key == nullptr || !sameKey(section, "MemoryManagement")) return QD_CONFIG_ABSENT;
  // The last entry of a key counts, as the last line of an INI file does.
  for (int i = g_moduleCount - 1; i >= 0; --i) {
    if (!sameKey(g_module[i].key, key)) continue;
    int64_t v = 0;
    if (!parseNumber(g_module[i].value, INT64_C(-2147483648), INT64_C(4294967295), &v)) return kBadValue;
    *value = static_cast<uint32_t>(v);
    return QD_CONFIG_FOUND;
  }
  return QD_CONFIG_ABSENT;
}

}  // namespace qdmalloc
