#include "store/size_census.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qdos/qdos.h"
#include "store/free_store.h"

namespace qdmm::census {

using block::Byte;

namespace {

constexpr uint32_t kLeastSlots = 16;

struct Shape {
  uint32_t sizes, words0, words1, capacity;  // capacity 0: counts
};

Shape shapeFor(uint32_t limit, uint64_t chunkBytes) {
  Shape s{};
  s.sizes = limit / block::kGranule + 1;
  s.words0 = (s.sizes + 63) / 64;
  s.words1 = (s.words0 + 63) / 64;
  // The distinct free sizes: at most sqrt(B / 16), and never more than the
  // sizes there are.
  const uint64_t distinct =
      std::min<uint64_t>(s.sizes, static_cast<uint64_t>(std::sqrt(static_cast<double>(chunkBytes) / 16.0)) + 1);
  s.capacity = static_cast<uint32_t>(std::max<uint64_t>(kLeastSlots, std::bit_ceil(2 * distinct)));
  // Counts where they take no more than the table, or at most 1/64 of the
  // chunk bytes (less than the table takes for one chunk).
  const uint64_t countsBytes = uint64_t{s.sizes} * sizeof(uint32_t);
  if (countsBytes <= uint64_t{s.capacity} * sizeof(Slot) || countsBytes <= chunkBytes / 64) s.capacity = 0;
  return s;
}

uint64_t countBytes(const Shape& s) {
  return s.capacity != 0 ? uint64_t{s.capacity} * sizeof(Slot) : (uint64_t{s.sizes} * sizeof(uint32_t) + 7) / 8 * 8;
}
uint64_t bytesOf(const Shape& s) { return uint64_t{s.words0 + s.words1} * 8 + countBytes(s); }

// Lays the census out in memory of bytesOf(shape) bytes, empty.
void layOut(Census& c, void* memory, const Shape& s) {
  std::memset(memory, 0, bytesOf(s));
  c.level0 = static_cast<uint64_t*>(memory);
  c.level1 = c.level0 + s.words0;
  if (s.capacity != 0) {
    c.slots = reinterpret_cast<Slot*>(c.level1 + s.words1);
  } else {
    c.counts = reinterpret_cast<uint32_t*>(c.level1 + s.words1);
  }
  c.sizes = s.sizes;
  c.words0 = s.words0;
  c.words1 = s.words1;
  c.capacity = s.capacity;
  c.shift = s.capacity != 0 ? 32 - static_cast<uint32_t>(std::countr_zero(s.capacity)) : 0;
  c.distinct = 0;
}

}  // namespace

namespace detail {

bool insertSlot(Census& c, uint32_t g) {
  // Sizes outside the class's range, or more distinct sizes than its chunks
  // can hold, come only from damage.
  if (g == 0 || g >= c.sizes || 2 * (c.distinct + 1) > c.capacity) [[unlikely]]
    return false;
  uint32_t i = home(c, g);
  while (c.slots[i].granules != 0) i = (i + 1) & (c.capacity - 1);
  c.slots[i] = {g, 1};
  markNew(c, g);
  return true;
}


namespace {

// removeSlot for a census with bins: each slot's root moves with it. The
// same shift as below, apart so that the one without bins, which every
// counted class's changes run, stays as short as it was: one loop with a
// root test, or the test hoisted into a template, cost 9 instructions more
// per removal there.
[[gnu::noinline]] void removeSlotAndRoot(Census& c, uint32_t at) {
  const uint32_t mask = c.capacity - 1;
  uint32_t hole = at;
  for (uint32_t i = (at + 1) & mask; c.slots[i].granules != 0; i = (i + 1) & mask) {
    const uint32_t h = home(c, c.slots[i].granules);
    if (((i - h) & mask) >= ((i - hole) & mask)) {
      c.slots[hole] = c.slots[i];
      c.roots[hole] = c.roots[i];
      hole = i;
    }
  }
  c.slots[hole] = {0, 0};
  c.roots[hole] = nullptr;
}

}  // namespace

// Backward-shift removal: every later slot of the probe run whose home lies
// at or before the hole moves into it, so that no lookup meets an empty
// slot before its key.
void removeSlot(Census& c, uint32_t at) {
  unmarkGone(c, c.slots[at].granules);
  if (c.roots != nullptr) [[unlikely]]
    return removeSlotAndRoot(c, at);
  const uint32_t mask = c.capacity - 1;
  uint32_t hole = at;
  for (uint32_t i = (at + 1) & mask; c.slots[i].granules != 0; i = (i + 1) & mask) {
    const uint32_t h = home(c, c.slots[i].granules);
    // i's key may move to the hole when its home is not in (hole, i].
    if (((i - h) & mask) >= ((i - hole) & mask)) {
      c.slots[hole] = c.slots[i];
      hole = i;
    }
  }
  c.slots[hole] = {0, 0};
}

}  // namespace detail

uint64_t bytesFor(uint32_t limit, uint64_t chunkBytes) { return bytesOf(shapeFor(limit, chunkBytes)); }

bool make(Census& c, uint32_t limit, uint64_t chunkBytes) {
  const Shape s = shapeFor(limit, chunkBytes);
  void* memory = qdosHeapAlloc(bytesOf(s));
  if (memory == nullptr) return false;
  layOut(c, memory, s);
  c.chunkBytes = chunkBytes;
  return true;
}

void destroy(Census& c) {
  qdosHeapFree(c.roots);
  qdosHeapFree(c.level0);
  c = {};
}

namespace {
// One root per slot of the table, or per size of the counts.
uint64_t rootCount(const Census& c) { return keepsCounts(c) ? c.sizes : c.capacity; }
}  // namespace

bool makeRoots(Census& c) {
  if (c.roots != nullptr) return true;
  const uint64_t bytes = rootCount(c) * sizeof(Byte*);
  c.roots = static_cast<Byte**>(qdosHeapAlloc(bytes));
  if (c.roots == nullptr) return false;
  std::memset(static_cast<void*>(c.roots), 0, bytes);
  return true;
}

void dropRoots(Census& c) {
  qdosHeapFree(c.roots);
  c.roots = nullptr;
}

bool fit(Census& c, uint64_t chunkBytes) {
  const Shape s = shapeFor((c.sizes - 1) * block::kGranule, chunkBytes);
  // Counts stay counts; a table grows, or becomes counts.
  if (keepsCounts(c) || (s.capacity != 0 && s.capacity <= c.capacity)) {
    c.chunkBytes = chunkBytes;
    return true;
  }
  void* memory = qdosHeapAlloc(bytesOf(s));
  if (memory == nullptr) return false;
  Census grown{};
  layOut(grown, memory, s);
  if (c.roots != nullptr && !makeRoots(grown)) {
    qdosHeapFree(memory);
    return false;
  }
  std::memcpy(grown.level0, c.level0, uint64_t{c.words0 + c.words1} * 8);
  for (uint32_t i = 0; i < c.capacity; ++i) {
    const Slot slot = c.slots[i];
    if (slot.granules == 0) continue;
    uint32_t j = slot.granules;
    if (keepsCounts(grown)) {
      grown.counts[j] = slot.members;
    } else {
      j = detail::home(grown, slot.granules);
      while (grown.slots[j].granules != 0) j = (j + 1) & (grown.capacity - 1);
      grown.slots[j] = slot;
    }
    if (c.roots != nullptr) grown.roots[j] = c.roots[i];
  }
  grown.distinct = c.distinct;
  grown.chunkBytes = chunkBytes;
  destroy(c);
  c = grown;
  return true;
}

uint64_t bytes(const Census& c) {
  if (c.level0 == nullptr) return 0;
  return bytesOf(Shape{c.sizes, c.words0, c.words1, c.capacity}) +
         (c.roots != nullptr ? rootCount(c) * sizeof(Byte*) : 0);
}

std::string verify(const Census& c, FreeStore& s, int cls) {
  char text[160];
  // The list's sizes, counted.
  std::vector<std::pair<uint32_t, uint32_t>> listed;  // (granules, members)
  {
    std::vector<uint32_t> sizes;
    Byte* const head = freelist::head(s, cls);
    for (Byte* m = block::nextMember(head); m != head; m = block::nextMember(m))
      sizes.push_back(block::blockSize(m) / block::kGranule);
    std::sort(sizes.begin(), sizes.end());
    for (uint32_t g : sizes) {
      if (!listed.empty() && listed.back().first == g) ++listed.back().second;
      else listed.emplace_back(g, 1);
    }
  }
  std::vector<std::pair<uint32_t, uint32_t>> counted;
  if (keepsCounts(c)) {
    for (uint32_t g = 0; g < c.sizes; ++g)
      if (c.counts[g] != 0) counted.emplace_back(g, c.counts[g]);
  }
  for (uint32_t i = 0; i < c.capacity; ++i) {
    const Slot slot = c.slots[i];
    if (slot.granules == 0) continue;
    if (slot.members == 0) return "the size census keeps a slot for a size without members";
    if (countOf(c, slot.granules * block::kGranule) != slot.members)
      return "the size census cannot find one of its own slots";
    counted.emplace_back(slot.granules, slot.members);
  }
  std::sort(counted.begin(), counted.end());
  if (counted.size() != c.distinct) return "the size census miscounts its distinct sizes";
  if (counted != listed) {
    size_t i = 0;
    while (i < counted.size() && i < listed.size() && counted[i] == listed[i]) ++i;
    // The smaller of the two sizes where they part: the one one side lacks
    // or both count differently.
    uint32_t g = i < listed.size() ? listed[i].first : counted[i].first;
    if (i < listed.size() && i < counted.size()) g = std::min(listed[i].first, counted[i].first);
    std::snprintf(text, sizeof text, "the size census counts %u members of %u bytes, the list holds %u",
                  countOf(c, g * block::kGranule), g * block::kGranule,
                  i < listed.size() && listed[i].first == g ? listed[i].second : 0u);
    return text;
  }
  // Every counted size is marked, and nothing else is: as many bits as
  // distinct sizes, each of a counted size.
  uint64_t marked = 0;
  for (const auto& [g, members] : counted) {
    if ((c.level0[g >> 6] >> (g & 63) & 1) == 0) {
      std::snprintf(text, sizeof text, "the size census's bitmap misses %u bytes", g * block::kGranule);
      return text;
    }
  }
  for (uint32_t w = 0; w < c.words0; ++w) {
    marked += static_cast<uint64_t>(std::popcount(c.level0[w]));
    if (((c.level1[w >> 6] >> (w & 63) & 1) != 0) != (c.level0[w] != 0))
      return "the size census's summary bits disagree with its bitmap";
  }
  if (marked != counted.size()) return "the size census's bitmap marks a size it does not count";
  return "";
}

}  // namespace qdmm::census
