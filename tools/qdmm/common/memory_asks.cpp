/*
 * Turns settings into the sizes of the requests they cause and picks out those that come near what
 * this process may map. memoryAsks builds the list, and each entry refers to its setting by index
 * into EffectiveSettings::keys, so a list belongs to the settings it was made from. oversizedAsks
 * joins the steps: it reads the limit, filters and sorts with asksNear, then words each remaining
 * request with askText.
 */
#include "memory_asks.h"

#include <sys/resource.h>

#include <algorithm>

#include "seams/tool.h"
#include "text_format.h"

namespace qdmm::tool {
namespace {

// The integer keys by index, as seams/tool.h reads them (config/integer_keys.h
// names them for the configuration check, which common/ does not include).
std::size_t keyNamed(const EffectiveSettings& s, const char* name) {
  // A name that is not found gives keys.size(), which callers must test for before they use the
  // result as an index.
  for (std::size_t i = 0; i < s.keys.size(); ++i)
    if (std::string(s.keys[i].key) == name) return i;
  return s.keys.size();
}

// A value as written, without the blanks around it.
std::string written(const std::string& text) {
  // Blank text is caught first, because substr throws when told to start at npos.
  const auto first = text.find_first_not_of(" \t\r\n");
  return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::vector<MemoryAsk> memoryAsks(const EffectiveSettings& s) {
  const auto& k = s.classes;
  std::vector<MemoryAsk> asks;
  // An unknown key, a zero count or a zero chunk size adds nothing. The product is 64 bits wide:
  // 16384 chunks of 262160 bytes make 4295229440, which 32 bits would wrap to 262144.
  const auto add = [&](const char* key, uint32_t count, uint64_t chunkBytes, std::string when) {
    const std::size_t i = keyNamed(s, key);
    if (i < s.keys.size() && chunkBytes != 0 && count != 0)
      asks.push_back({i, count, chunkBytes, uint64_t{count} * chunkBytes, std::move(when)});
  };
  using tool_seam::kLargeBtree, tool_seam::kPerm, tool_seam::kSmallBtree, tool_seam::kTemp;
  // Perm and Temp share their refill count; their chunk sizes may differ.
  if (k[kPerm].chunkBytes == k[kTemp].chunkBytes) {
    // One entry stands for both classes, and its bytes are those of one class's refill, not the
    // sum of two.
    add("IncrementSizeForCommonPool", k[kPerm].growCount, k[kPerm].chunkBytes, "at every Perm and Temp refill");
  } else {
    add("IncrementSizeForCommonPool", k[kPerm].growCount, k[kPerm].chunkBytes, "at every Perm refill");
    add("IncrementSizeForCommonPool", k[kTemp].growCount, k[kTemp].chunkBytes, "at every Temp refill");
  }
  add("IncrementSizeForLargeBtreeCommonPool", k[kLargeBtree].growCount, k[kLargeBtree].chunkBytes,
      "at every LargeBtree refill");
  add("IncrementSizeForSmallBtreeCommonPool", k[kSmallBtree].growCount, k[kSmallBtree].chunkBytes,
      "at every SmallBtree refill");
  add("InitialPermCommonPoolSize", k[kPerm].initialCommonPool, k[kPerm].chunkBytes, "at start-up");
  add("InitialTempCommonPoolSize", k[kTemp].initialCommonPool, k[kTemp].chunkBytes, "at start-up");
  add("InitialLargeBtreeCommonPoolSize", k[kLargeBtree].initialCommonPool, k[kLargeBtree].chunkBytes,
      "when the B-tree classes are sized");
  add("InitialSmallBtreeCommonPoolSize", k[kSmallBtree].initialCommonPool, k[kSmallBtree].chunkBytes,
      "when the B-tree classes are sized");
  // One unit of InitialSessionPoolSize costs the sum of the class sizes. Its entry is pushed
  // directly because its chunkBytes is 0, which add would drop.
  uint64_t everyClass = 0, largest = 0;
  for (const ClassSettings& c : k) everyClass += c.chunkBytes, largest = std::max<uint64_t>(largest, c.chunkBytes);
  // A new workspace takes its chunks of every class; a workspace's refill
  // those of one class, the largest at worst.
  if (const std::size_t i = keyNamed(s, "InitialSessionPoolSize"); i < s.keys.size() && s.initialSessionPool != 0)
    asks.push_back({i, s.initialSessionPool, 0, uint64_t{s.initialSessionPool} * everyClass,
                    "for the global pool and every new workspace"});
  add("IncrementSizeForSessionPool", s.sessionGrowCount, largest, "at a workspace's refill of its largest class");
  return asks;
}

// Compares the soft limits. One that is unlimited or cannot be read is passed over, and on a tie
// the address-space limit, tried first, is kept.
std::optional<MappingLimit> mappingLimit() {
  std::optional<MappingLimit> least;
  const struct {
    int resource;
    const char* what;
  } limits[] = {{RLIMIT_AS, "its address-space limit, ulimit -v"}, {RLIMIT_DATA, "its data limit, ulimit -d"}};
  for (const auto& l : limits) {
    rlimit r{};
    if (getrlimit(l.resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) continue;
    if (!least || r.rlim_cur < least->bytes) least = MappingLimit{static_cast<uint64_t>(r.rlim_cur), l.what};
  }
  return least;
}

// With a limit of 4 GiB the threshold is 1073741824 bytes: 4096 chunks of 262160 bytes
// (1073807360) reach it, 4095 (1073545200) do not. Requests of equal size keep their order.
std::vector<MemoryAsk> asksNear(const std::vector<MemoryAsk>& asks, uint64_t limit) {
  std::vector<MemoryAsk> near;
  for (const MemoryAsk& a : asks)
    if (a.bytes >= limit / 4) near.push_back(a);
  std::stable_sort(near.begin(), near.end(), [](const MemoryAsk& a, const MemoryAsk& b) { return a.bytes > b.bytes; });
  return near;
}

// a.key indexes s.keys unchecked, so both must come from the same settings. A value of 10 used as
// 16 reads "10 (raised to 16)"; equal values get no parenthesis.
std::string askText(const EffectiveSettings& s, const MemoryAsk& a) {
  const KeyReading& k = s.keys[a.key];
  std::string text = std::string(k.key) + " = ";
  if (k.state == KeyState::Default) {
    text += std::to_string(a.count) + " (the default)";
  } else {
    text += printable(written(k.text));
    if (k.value != a.count)
      text += std::string(a.count < k.value ? " (lowered to " : " (raised to ") + std::to_string(a.count) + ")";
  }
  text += " asks for " + std::to_string(a.count) + " chunks";
  text += a.chunkBytes ? " of " + std::to_string(a.chunkBytes) + " bytes" : std::string(" of each of the four classes");
  return text + " at once, " + bytesText(a.bytes) + ", " + a.when;
}

std::string limitText(const MappingLimit& limit) {
  return "the process may map at most " + bytesText(limit.bytes) + " (" + limit.what + ")";
}

std::string oversizedAsks(const EffectiveSettings& s) {
  const std::optional<MappingLimit> limit = mappingLimit();
  if (!limit) return "";
  std::string text;
  for (const MemoryAsk& a : asksNear(memoryAsks(s), limit->bytes)) text += askText(s, a) + "; ";
  return text.empty() ? "" : text + limitText(*limit);
}

}  // namespace qdmm::tool
