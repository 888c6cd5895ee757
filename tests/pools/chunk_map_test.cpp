// The chunk map (pools/chunk_map.h) checked against a plain ordered map from
// base to descriptor: seeded random sequences of entries, removals and
// resizes, each step followed by lookups at every chunk's edges, at random
// points and above the 48-bit address space. Then the table budget refusing
// a leaf, a granule table or a resize, with nothing entered or changed; and,
// through the module, a big block whose leaf the OS refuses.
//
// The map never reads a chunk's memory, only its descriptor, so most chunks
// here are fake: descriptors of address ranges where nothing is mapped. The
// chunks a sequence resizes are real, since chunkmap::resize reallocates
// through qdos.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "pools/chunk_map.h"
#include "pools/locks.h"
#include "pools/probe.h"
#include "qdos/qdos.h"
#include "zelcore9/zelcore9.h"

namespace qdmm::test {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kSlot = chunkmap::kSlotBytes;
constexpr uint64_t kSpaceEnd = uint64_t{1} << chunkmap::kAddressBits;
// Fake chunks lie in [kFakeBase, kFakeBase + kFakeSpan), at 32 TiB, where
// neither the C library nor the sanitizers' allocators map anything: no real
// chunk can meet a fake one.
constexpr uint64_t kFakeBase = uint64_t{1} << 45;
constexpr uint64_t kFakeSpan = 16 * kGiB;

uint64_t startOf(const ChunkDescriptor* d) { return reinterpret_cast<uint64_t>(d->base); }
uint64_t endOf(const ChunkDescriptor* d) { return startOf(d) + d->size; }
const void* at(uint64_t a) { return reinterpret_cast<const void*>(a); }

std::string hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}
std::string rangeText(const ChunkDescriptor* d) {
  return d == nullptr ? "none" : "[" + hex(startOf(d)) + ", +" + hex(d->size) + ")";
}

// The oracle: the chunks entered, by base. Every descriptor lives as long as
// the model and keeps the range it last had after it leaves, so an entry the
// map failed to take out names a descriptor that still claims its address,
// and a lookup through it answers a chunk the oracle does not hold.
class Model {
 public:
  Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model() {
    for (ChunkDescriptor* d : realHeld_) qdosChunkFree(d->base);
  }

  ChunkDescriptor* fake(uint64_t base, uint64_t size) {
    ChunkDescriptor& d = all_.emplace_back();
    d.base = reinterpret_cast<std::byte*>(base);
    d.size = static_cast<uint32_t>(size);
    d.owner = kNoOwner;
    return &d;
  }
  // A descriptor of new qdos memory, or null when the OS refused it.
  ChunkDescriptor* real(uint32_t size) {
    auto* memory = static_cast<std::byte*>(qdosChunkAlloc(size));
    if (memory == nullptr) return nullptr;
    ChunkDescriptor* d = fake(reinterpret_cast<uint64_t>(memory), size);
    realHeld_.insert(d);
    return d;
  }
  bool isReal(const ChunkDescriptor* d) const { return realHeld_.count(const_cast<ChunkDescriptor*>(d)) != 0; }

  // Whether [base, base + size) meets no chunk entered.
  bool isFree(uint64_t base, uint64_t size) const {
    auto next = live_.lower_bound(base);
    if (next != live_.end() && next->first < base + size) return false;
    return next == live_.begin() || endOf(std::prev(next)->second) <= base;
  }

  // chunkmap::add, recorded when the map takes it.
  bool enter(ChunkDescriptor* d) {
    if (!chunkmap::add(d)) return false;
    live_[startOf(d)] = d;
    return true;
  }
  // chunkmap::remove; a real chunk's memory goes back to the OS.
  void leave(ChunkDescriptor* d) {
    chunkmap::remove(d);
    live_.erase(startOf(d));
    if (realHeld_.erase(d) != 0) qdosChunkFree(d->base);
  }
  // chunkmap::resize of a real chunk entered, recorded when it succeeds.
  std::byte* resize(ChunkDescriptor* d, uint32_t bytes) {
    const uint64_t old = startOf(d);
    std::byte* memory = chunkmap::resize(d, bytes);
    if (memory != nullptr) {
      live_.erase(old);
      live_[startOf(d)] = d;
    }
    return memory;
  }

  const ChunkDescriptor* holder(uint64_t a) const {
    auto next = live_.upper_bound(a);
    if (next == live_.begin()) return nullptr;
    const ChunkDescriptor* d = std::prev(next)->second;
    return a - startOf(d) < d->size ? d : nullptr;
  }
  bool holds(const ChunkDescriptor* d) const {
    if (d == nullptr) return false;
    auto it = live_.find(startOf(d));
    return it != live_.end() && it->second == d;
  }
  // Whether some live range overlaps the map slot (4 KiB page) of a.
  bool slotOverlapped(uint64_t a) const {
    const uint64_t start = a & ~(kSlot - 1);
    auto next = live_.lower_bound(start + kSlot);  // the first range starting past the slot
    if (next == live_.begin()) return false;
    const ChunkDescriptor* d = std::prev(next)->second;
    return endOf(d) > start;
  }
  const std::map<uint64_t, ChunkDescriptor*>& live() const { return live_; }
  const std::deque<ChunkDescriptor>& everyDescriptor() const { return all_; }

 private:
  std::deque<ChunkDescriptor> all_;
  std::map<uint64_t, ChunkDescriptor*> live_;
  std::unordered_set<ChunkDescriptor*> realHeld_;  // real chunks whose memory the model holds
};

// The first address at which the map and the model disagree, described;
// empty when they agree everywhere. holdsRange is asked for one byte, for
// exactly the rest of the chunk, for one byte more, and for more than any
// chunk holds; readable for a link's bytes and for an index node's.
std::string disagreement(const Model& m, const std::vector<uint64_t>& addresses) {
  for (uint64_t a : addresses) {
    const ChunkDescriptor* want = m.holder(a);
    const ChunkDescriptor* got = chunkmap::find(at(a));
    if (got != want) return "find(" + hex(a) + ") answers " + rangeText(got) + ", the oracle " + rangeText(want);
    const uint64_t rest = want != nullptr ? endOf(want) - a : 0;
    for (uint64_t bytes : {uint64_t{1}, uint64_t{16}, rest, rest + 1, uint64_t{1} << 33}) {
      if (bytes == 0) continue;
      const bool inside = want != nullptr && bytes <= rest;
      if (chunkmap::holdsRange(at(a), bytes) != inside)
        return "holdsRange(" + hex(a) + ", " + hex(bytes) + ") answers " + (inside ? "false" : "true") +
               " in " + rangeText(want);
    }
    // readable (what a list link is bounded by): true for bytes inside one
    // chunk; true only where a live chunk overlaps the pages of the first
    // and the last byte, which are then mapped.
    for (uint32_t bytes : {1u, 24u, 64u}) {
      const bool readable = chunkmap::readable(at(a), bytes);
      const uint64_t last = a + bytes - 1;
      if (want != nullptr && bytes <= rest && !readable)
        return "readable(" + hex(a) + ", " + std::to_string(bytes) + ") answers false inside " + rangeText(want);
      if (readable && (last < a || (last >> 48) != 0 || !m.slotOverlapped(a) || !m.slotOverlapped(last)))
        return "readable(" + hex(a) + ", " + std::to_string(bytes) + ") answers true where no chunk keeps the pages";
    }
  }
  return "";
}

// The addresses around a range where a lookup can go wrong: its first and
// last byte, either side of it, and either side of the slot borders inside.
void addEdges(std::vector<uint64_t>& out, uint64_t base, uint64_t size) {
  const uint64_t end = base + size;
  for (uint64_t a : {base - 16, base - 1, base, base + 1, end - 1, end, end + 15}) out.push_back(a);
  const uint64_t firstBorder = (base | (kSlot - 1)) + 1;
  const uint64_t lastBorder = (end - 1) & ~(kSlot - 1);
  for (uint64_t b : {firstBorder, lastBorder})
    if (b > base && b < end) {
      out.push_back(b - 1);
      out.push_back(b);
    }
}

// Addresses no chunk of the map can hold: at and above 2^48, including ones
// that are a chunk's address with high bits set.
void addBeyondTheSpace(std::vector<uint64_t>& out, const Model& m) {
  for (uint64_t a : {kSpaceEnd, kSpaceEnd + 16, kSpaceEnd | kFakeBase, uint64_t{0xFFFF800000000000},
                     uint64_t{1} << 63, ~uint64_t{0}, ~uint64_t{15}})
    out.push_back(a);
  if (!m.live().empty()) {
    const uint64_t base = m.live().begin()->first;
    out.push_back(base | kSpaceEnd);
    out.push_back(base | (uint64_t{1} << 63));
  }
}

// Every descriptor that a slot of [base, base + size) names is one the model
// holds, and its memory reaches the part of the slot the entry covers. find
// checks a descriptor's range before it answers, so an entry left behind
// under a chunk that shrank, moved or left would not show in lookups alone.
std::string strayEntries(const Model& m, uint64_t base, uint64_t size) {
  using namespace chunkmap;
  const ChunkDescriptor* held = nullptr;  // the last descriptor found held: a big chunk fills many slots
  // Whether entry e may not cover [lo, hi), described.
  auto stray = [&](const ChunkDescriptor* e, uint64_t lo, uint64_t hi, std::string& out) {
    if (e == nullptr) return false;
    if (e != held && m.holds(e)) held = e;
    if (e == held && endOf(e) > lo && startOf(e) < hi) return false;
    out = "the slot part [" + hex(lo) + ", " + hex(hi) + ") names " + rangeText(e) +
          (m.holds(e) ? ", which lies elsewhere" : ", gone");
    return true;
  };
  std::string out;
  for (uint64_t i = base >> kSlotShift; i <= (base + size - 1) >> kSlotShift; ++i) {
    const Slot* leaf = g_top.leaf[i >> kLeafBits].load(std::memory_order_relaxed);
    if (leaf == nullptr) continue;
    const Slot& slot = leaf[i & ((uint64_t{1} << kLeafBits) - 1)];
    const uint64_t start = i << kSlotShift;
    const uint64_t lower = slot.lower.load(std::memory_order_relaxed);
    if ((lower & kGranuleTableTag) != 0) {
      const auto* table = reinterpret_cast<const GranuleTable*>(lower & kPointerMask & ~kGranuleTableTag);
      for (uint32_t g = 0; g < kGranulesPerSlot; ++g)
        if (stray((*table)[g].load(std::memory_order_relaxed), start + (g << kGranuleShift),
                  start + ((g + 1) << kGranuleShift), out))
          return out;
    } else {
      const uint64_t boundary = lower >> kBoundaryShift;
      if (stray(reinterpret_cast<const ChunkDescriptor*>(lower & kPointerMask), start, start + boundary, out) ||
          stray(slot.upper.load(std::memory_order_relaxed), start + boundary, start + kSlot, out))
        return out;
    }
  }
  return "";
}

// splitmix64: the same sequence from a seed on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
  bool percent(uint64_t p) { return below(100) < p; }

 private:
  uint64_t s_;
};

// The map alone, without the module: its lock is made here as the module's
// set-up makes it. Every case ends with the map cleared and every table it
// took back with the OS.
class ChunkMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_locks.threadContext, nullptr) << "the module is running";
    g_locks.threadContext = sltsini();
    ASSERT_NE(g_locks.threadContext, nullptr);
    sltsmxi(g_locks.threadContext, &g_locks.chunkMapLock);
    ready_ = true;
    qdosSetTableBudget(-1);
    qdosSetChunkBudget(-1);
    tables_ = qdosLiveTables();
    chunks_ = qdosLiveChunks();
    ASSERT_EQ(chunkmap::tableBytes(), 0u) << "the map starts empty";
  }

  void TearDown() override {
    if (!ready_) return;
    qdosSetTableBudget(-1);
    qdosSetChunkBudget(-1);
    chunkmap::clear();
    EXPECT_EQ(qdosLiveTables(), tables_) << "tables left with the OS stand-in";
    EXPECT_EQ(chunkmap::tableBytes(), 0u);
    EXPECT_EQ(qdosLiveChunks(), chunks_);
    sltsmxd(g_locks.threadContext, &g_locks.chunkMapLock);
    sltster(g_locks.threadContext);
    g_locks.threadContext = nullptr;
  }

  // The edges of every chunk the model ever described, entered or not.
  static std::vector<uint64_t> edgesOfAll(const Model& m) {
    std::vector<uint64_t> out;
    for (const ChunkDescriptor& d : m.everyDescriptor()) addEdges(out, startOf(&d), d.size);
    return out;
  }

  void runSeed(uint64_t seed);

  bool ready_ = false;
  uint64_t tables_ = 0;
  uint64_t chunks_ = 0;
};

// --- random sequences against the oracle ----------------------------------------

// Chunk sizes as the module makes them: mostly small (many in a slot, which
// crowds slots into granule tables), pages, regular chunks of 64 KiB to
// MiBs, and a few of GiBs that cross leaf borders.
uint64_t drawSize(Rng& r, bool huge) {
  const uint64_t kind = r.below(100);
  if (huge && kind < 3) return kGiB + r.below(3 * kGiB - 16);  // under 2^32
  if (kind < 30) return 48 + r.below(512 - 48 + 1);
  if (kind < 60) return 48 + r.below(4096 - 48 + 1);
  if (kind < 75) return (1 + r.below(4)) * kSlot + 8 * r.below(5) - 16;
  return 64 * 1024 + 16 * r.below((8u << 20) / 16);
}

// A 16-aligned base for a fake chunk of size bytes that meets no chunk
// entered: mostly just after the newest fake chunk (a run of them, as the OS
// hands out memory) or after or before any fake one, at or after its end as
// real chunks lie; else across a leaf border, on a slot border or anywhere
// in the fake region; 0 when no try fits.
uint64_t drawBase(Rng& r, const Model& m, const std::vector<const ChunkDescriptor*>& fakes,
                  const ChunkDescriptor* newest, uint64_t size) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const uint64_t kind = r.below(100);
    const uint64_t gap = r.percent(70) ? 16 * r.below(3) : 16 * r.below(600);
    uint64_t base;
    if (kind < 25 && newest != nullptr) {
      base = ((endOf(newest) + 15) & ~uint64_t{15}) + gap;
    } else if (kind < 50 && !fakes.empty()) {
      base = ((endOf(fakes[r.below(fakes.size())]) + 15) & ~uint64_t{15}) + gap;
    } else if (kind < 65 && !fakes.empty()) {
      base = (startOf(fakes[r.below(fakes.size())]) - gap - size) & ~uint64_t{15};
    } else if (kind < 75) {
      base = (kFakeBase + (1 + r.below(kFakeSpan / kGiB - 1)) * kGiB - r.below(size + 64)) & ~uint64_t{15};
    } else if (kind < 85) {
      base = kFakeBase + r.below(kFakeSpan / kSlot) * kSlot + 16 * r.below(3) - 16;
    } else {
      base = kFakeBase + 16 * r.below(kFakeSpan / 16);
    }
    if (base >= kFakeBase && base + size <= kFakeBase + kFakeSpan && m.isFree(base, size)) return base;
  }
  return 0;
}

constexpr int kSteps = 300;
constexpr size_t kMostLive = 90;
constexpr size_t kMostReal = 12;

void ChunkMapTest::runSeed(uint64_t seed) {
  Model m;
  Rng r(seed);
  int hugeLeft = 3;
  const ChunkDescriptor* newest = nullptr;  // the fake chunk entered last, while it stays
  for (int step = 0; step < kSteps; ++step) {
    std::vector<const ChunkDescriptor*> fakes;
    std::vector<ChunkDescriptor*> reals, all;
    for (const auto& [base, d] : m.live()) {
      if (m.isReal(d)) {
        reals.push_back(d);
      } else {
        fakes.push_back(d);
      }
      all.push_back(d);
    }
    const uint64_t op = r.below(100);
    std::string what;
    std::vector<std::pair<uint64_t, uint64_t>> touched;  // ranges whose slots changed

    if ((op < 45 && all.size() < kMostLive) || all.empty()) {
      const bool huge = hugeLeft > 0;
      const uint64_t size = drawSize(r, huge);
      if (size >= kGiB) --hugeLeft;
      const uint64_t base = drawBase(r, m, fakes, m.holds(newest) ? newest : nullptr, size);
      if (base == 0) continue;
      ChunkDescriptor* d = m.fake(base, size);
      what = "enter " + rangeText(d);
      ASSERT_TRUE(m.enter(d)) << what;
      newest = d;
      touched.push_back({base, size});
    } else if (op < 75) {
      ChunkDescriptor* d = all[r.below(all.size())];
      what = std::string("remove ") + (m.isReal(d) ? "real " : "") + rangeText(d);
      touched.push_back({startOf(d), d->size});
      m.leave(d);
    } else if (op < 83) {
      // A fake chunk entered again with another size at the same base.
      ChunkDescriptor* d = all[r.below(all.size())];
      if (m.isReal(d)) continue;
      const uint64_t base = startOf(d);
      const uint64_t old = d->size;
      const uint64_t size = drawSize(r, false);
      m.leave(d);
      if (!m.isFree(base, size)) {
        ASSERT_TRUE(m.enter(m.fake(base, old)));
        continue;
      }
      ChunkDescriptor* e = m.fake(base, size);
      what = "re-enter " + rangeText(d) + " as " + rangeText(e);
      ASSERT_TRUE(m.enter(e)) << what;
      touched.push_back({base, std::max(old, size)});
    } else if (op < 91 && reals.size() < kMostReal) {
      ChunkDescriptor* d = m.real(static_cast<uint32_t>(std::min<uint64_t>(drawSize(r, false), 1u << 20)));
      ASSERT_NE(d, nullptr);
      ASSERT_TRUE(m.isFree(startOf(d), d->size)) << "the OS stand-in's chunk " << rangeText(d) << " meets one entered";
      what = "enter real " + rangeText(d);
      ASSERT_TRUE(m.enter(d)) << what;
      touched.push_back({startOf(d), d->size});
    } else if (!reals.empty()) {
      ChunkDescriptor* d = reals[r.below(reals.size())];
      const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(drawSize(r, false), 2u << 20));
      what = "resize real " + rangeText(d) + " to " + hex(bytes);
      touched.push_back({startOf(d), d->size});
      ASSERT_NE(m.resize(d, bytes), nullptr) << what;
      touched.push_back({startOf(d), d->size});
      what += ": now " + rangeText(d);
    } else {
      continue;
    }

    const std::string where = "seed " + std::to_string(seed) + ", step " + std::to_string(step) + ": " + what;
    for (const auto& [base, size] : touched) ASSERT_EQ(strayEntries(m, base, size), "") << where;
    std::vector<uint64_t> probes;
    for (const auto& [base, d] : m.live()) {
      addEdges(probes, base, d->size);
      probes.push_back(base + r.below(d->size));
    }
    for (const auto& [base, size] : touched) addEdges(probes, base, size);
    for (int i = 0; i < 64; ++i) probes.push_back(kFakeBase + r.below(kFakeSpan));
    for (int i = 0; i < 8; ++i) {
      const uint64_t border = kFakeBase + r.below(kFakeSpan / kGiB + 1) * kGiB;
      for (uint64_t a : {border - 16, border - 1, border, border + 16}) probes.push_back(a);
    }
    addBeyondTheSpace(probes, m);
    ASSERT_EQ(disagreement(m, probes), "") << where;
  }

  // Emptied chunk by chunk, the map answers nothing anywhere it held.
  while (!m.live().empty()) {
    ChunkDescriptor* d = m.live().begin()->second;
    const uint64_t base = startOf(d), size = d->size;
    m.leave(d);
    ASSERT_EQ(strayEntries(m, base, size), "") << "seed " << seed << ": the last removals, " << rangeText(d);
  }
  ASSERT_EQ(disagreement(m, edgesOfAll(m)), "") << "seed " << seed << ", emptied";
}

TEST_F(ChunkMapTest, AgreesWithAnOrderedMapOverRandomSequences) {
  for (uint64_t seed : {1ull, 2ull, 3ull, 0x5EEDull, 20270102ull, 0xC0FFEE11ull}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    runSeed(seed);
    if (HasFatalFailure()) return;
    // Cleared between seeds, so that each seed runs from an empty map.
    chunkmap::clear();
    ASSERT_EQ(qdosLiveTables(), tables_) << "seed " << seed;
  }
}

// --- the table budget refusing an entry -------------------------------------------

// A leaf border with no leaf on either side until a case makes one, its
// last slot below, and a slot three below it.
constexpr uint64_t kBorder = kFakeBase + 3 * kGiB;
constexpr uint64_t kLastBelow = kBorder - kSlot;
constexpr uint64_t kThreeBelow = kBorder - 3 * kSlot;

struct LeafRefusal {
  const char* name;
  std::vector<std::pair<uint64_t, uint64_t>> before;  // (base, size) entered with tables allowed
  uint64_t base, size;                                // the chunk then refused
  int64_t budget;                                     // tables the OS still gives
};

void PrintTo(const LeafRefusal& c, std::ostream* os) { *os << c.name; }

class ChunkMapLeafRefusalTest : public ChunkMapTest, public ::testing::WithParamInterface<LeafRefusal> {};

TEST_P(ChunkMapLeafRefusalTest, RefusedEntryLeavesNothingAndTheNeighboursFound) {
  const LeafRefusal& c = GetParam();
  Model m;
  for (const auto& [base, size] : c.before) ASSERT_TRUE(m.enter(m.fake(base, size))) << hex(base);
  ChunkDescriptor* d = m.fake(c.base, c.size);
  const uint64_t bytes = chunkmap::tableBytes();

  qdosSetTableBudget(c.budget);
  EXPECT_FALSE(chunkmap::add(d));
  qdosSetTableBudget(-1);
  std::vector<uint64_t> probes = edgesOfAll(m);
  for (uint64_t a = c.base; a < c.base + c.size && a < kBorder + kSlot; a += 16) probes.push_back(a);
  EXPECT_EQ(disagreement(m, probes), "") << "after the refusal";
  EXPECT_EQ(strayEntries(m, c.base, c.size), "");
  EXPECT_GE(chunkmap::tableBytes(), bytes);

  EXPECT_TRUE(m.enter(d)) << "allowed, the same entry is made";
  EXPECT_GT(chunkmap::tableBytes(), bytes) << "with a leaf made for it";
  EXPECT_EQ(disagreement(m, probes), "") << "after the entry";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkMapLeafRefusalTest,
    ::testing::Values(
        LeafRefusal{"AloneInAGiBWithoutALeaf", {}, kBorder + 64 * 1024, 8192, 0},
        // Its first slot, the last below the border, already holds the end
        // of another chunk; the entry made there is taken out again.
        LeafRefusal{"CrossingIntoAGiBWithoutALeaf", {{kLastBelow - 1008, 1808}}, kLastBelow + 1024,
                    3 * kSlot + 512, 0},
        // Its first slot turns into a granule table (the one table the OS
        // still gives), two whole slots follow, then the leaf past the
        // border is refused.
        LeafRefusal{"ThirdInASlotThenCrossingIntoAGiBWithoutALeaf",
                    {{kThreeBelow - 1008, 1808}, {kThreeBelow + 1024, 512}}, kThreeBelow + 2048, 4 * kSlot, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChunkMapTest, SlotNeedingAGranuleTableIsRefusedWithTheBudgetSpent) {
  Model m;
  const uint64_t slot = kFakeBase + 40 * kSlot;
  // The slot holds the end of one chunk and the start of another.
  ASSERT_TRUE(m.enter(m.fake(slot - 1008, 1808)));
  ASSERT_TRUE(m.enter(m.fake(slot + 2048, 2 * kSlot)));
  qdosSetTableBudget(0);
  ChunkDescriptor* third = m.fake(slot + 1024, 512);
  EXPECT_FALSE(chunkmap::add(third));
  EXPECT_TRUE(m.enter(m.fake(slot + 8 * kSlot + 48, 100))) << "an entry that needs no table is made";
  qdosSetTableBudget(-1);
  EXPECT_EQ(disagreement(m, edgesOfAll(m)), "") << "after the refusal";
  EXPECT_EQ(strayEntries(m, slot, kSlot), "");

  EXPECT_TRUE(m.enter(third));
  EXPECT_EQ(disagreement(m, edgesOfAll(m)), "") << "after the entry";
}

// Granule tables are cut from 256 KiB blocks whose first table-sized part
// chains them: a spent budget refuses a table only once the newest block has
// none left, and never lets a table run past its block.
TEST_F(ChunkMapTest, GranuleTablesComeFromTheBlockHeldUntilItIsUsedUp) {
  constexpr uint64_t kTablesPerBlock = 256 * 1024 / sizeof(chunkmap::GranuleTable) - 1;
  Model m;
  // Slot i crowded by three chunks of 48 bytes.
  auto crowd = [&](uint64_t i) {
    const uint64_t slot = kFakeBase + i * kSlot;
    EXPECT_TRUE(m.enter(m.fake(slot, 48)));
    EXPECT_TRUE(m.enter(m.fake(slot + 64, 48)));
    return m.fake(slot + 128, 48);
  };
  ASSERT_TRUE(m.enter(crowd(0)));
  const uint64_t bytes = chunkmap::tableBytes();
  qdosSetTableBudget(0);
  uint64_t served = 1;
  ChunkDescriptor* refused = nullptr;
  for (uint64_t i = 1; i <= 2 * kTablesPerBlock && refused == nullptr; ++i) {
    ChunkDescriptor* third = crowd(i);
    if (m.enter(third)) {
      ++served;
    } else {
      refused = third;
    }
  }
  qdosSetTableBudget(-1);
  EXPECT_EQ(served, kTablesPerBlock) << "tables served from the first block";
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(chunkmap::tableBytes(), bytes);
  EXPECT_EQ(disagreement(m, edgesOfAll(m)), "") << "after the refusal";

  EXPECT_TRUE(m.enter(refused));
  EXPECT_EQ(chunkmap::tableBytes(), bytes + 256 * 1024) << "a second block";
  EXPECT_EQ(disagreement(m, edgesOfAll(m)), "") << "after the entry";
}

TEST_F(ChunkMapTest, EntriesOutsideTheAddressSpaceOrEmptyAreRefused) {
  struct Case {
    uint64_t base, size;
    bool entered;
  };
  const Case cases[] = {
      {kSpaceEnd - kSlot, 2 * kSlot, false},  // runs past 2^48
      {kSpaceEnd - 16, 32, false},
      {kFakeBase, 0, false},
      {kSpaceEnd - kSlot, kSlot, true},  // the last slot of the space
  };
  Model m;
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.base) + " +" + hex(c.size));
    const uint64_t tables = qdosLiveTables();
    ChunkDescriptor* d = m.fake(c.base, c.size);
    EXPECT_EQ(m.enter(d), c.entered);
    if (!c.entered) {
      EXPECT_EQ(qdosLiveTables(), tables) << "refused before any table is made";
    }
    EXPECT_EQ(disagreement(m, edgesOfAll(m)), "");
  }
}

// --- resizing real chunks -----------------------------------------------------------

struct ResizeRefusal {
  const char* name;
  int64_t tableBudget, chunkBudget;
};

void PrintTo(const ResizeRefusal& c, std::ostream* os) { *os << c.name; }

class ChunkMapResizeRefusalTest : public ChunkMapTest, public ::testing::WithParamInterface<ResizeRefusal> {};

TEST_P(ChunkMapResizeRefusalTest, RefusedResizeLeavesTheChunkAsItWas) {
  const ResizeRefusal& c = GetParam();
  constexpr uint32_t kSize = 100000, kGrown = 1000000;
  Model m;
  // Small real neighbours, so that the chunk shares slots with others.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(m.enter(m.real(200)));
  ChunkDescriptor* d = m.real(kSize);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(m.enter(d));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(m.enter(m.real(200)));
  for (uint32_t i = 0; i < kSize; ++i) d->base[i] = static_cast<std::byte>(i * 7 + 3);
  std::byte* const base = d->base;
  const uint64_t liveBytes = qdosLiveChunkBytes();

  qdosSetTableBudget(c.tableBudget);
  qdosSetChunkBudget(c.chunkBudget);
  EXPECT_EQ(m.resize(d, kGrown), nullptr);
  qdosSetTableBudget(-1);
  qdosSetChunkBudget(-1);
  EXPECT_EQ(d->base, base);
  EXPECT_EQ(d->size, kSize);
  EXPECT_EQ(qdosLiveChunkBytes(), liveBytes);
  uint32_t differing = 0;
  for (uint32_t i = 0; i < kSize; ++i) differing += d->base[i] != static_cast<std::byte>(i * 7 + 3);
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(disagreement(m, edgesOfAll(m)), "") << "after the refusal";

  ASSERT_NE(m.resize(d, kGrown), nullptr) << "allowed, the same resize is made";
  EXPECT_EQ(d->size, kGrown);
  std::vector<uint64_t> probes = edgesOfAll(m);
  addEdges(probes, reinterpret_cast<uint64_t>(base), kSize);
  EXPECT_EQ(disagreement(m, probes), "") << "after the resize";
  EXPECT_EQ(strayEntries(m, reinterpret_cast<uint64_t>(base), kSize), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkMapResizeRefusalTest,
                         ::testing::Values(ResizeRefusal{"TablesRefused", 0, -1},
                                           ResizeRefusal{"MemoryRefused", -1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- through the module -----------------------------------------------------------

class ChunkMapModuleTest : public ModuleFixture {};

// The global pool's largest big chunk, 2 GiB less 16 bytes, covers a whole
// aligned GiB of address space wherever the OS puts it (it starts at most
// 1 GiB - 16 bytes below a GiB border), and no chunk of a freshly started
// module lay in that GiB: its entry needs a new leaf.
TEST_F(ChunkMapModuleTest, BigBlockWhoseLeafIsRefusedIsNoMemoryAndLeavesNothing) {
  constexpr uint32_t kRequest = 0x7FFFFFC0u;
  constexpr uint32_t kChunkBytes = 0x7FFFFFF0u;
  QdHandle h = handleOf(OwnerKind::Global);
  FreeStore& s = storeOf(h);
  const StoreSnapshot before = StoreSnapshot::of(s);
  const uint64_t heap = qdosLiveHeapBlocks();
  const uint64_t chunkBytes = qdosLiveChunkBytes();
  const uint64_t tables = qdosLiveTables();
  const uint64_t tableBytes = chunkmap::tableBytes();

  qdosSetTableBudget(0);
  std::optional<qdhost::Signal> sig = signalOf([&] { fs()->FSGET(h, kRequest, 1, 3); });
  qdosSetTableBudget(-1);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->kind(), qdhost::SignalKind::NoMemory);
  EXPECT_EQ(host().events().back(), "OS memory allocation for the chunk map failed in BigChunkAlloc()");
  EXPECT_TRUE(StoreSnapshot::of(s) == before) << "no chunk kept, nothing listed";
  EXPECT_EQ(qdosLiveHeapBlocks(), heap);
  EXPECT_EQ(qdosLiveChunkBytes(), chunkBytes);
  EXPECT_EQ(qdosLiveTables(), tables);
  EXPECT_EQ(chunkmap::tableBytes(), tableBytes);
  expectConsistent();

  // Allowed, the same request is served, and its entry made a leaf.
  void* body = fs()->FSGET(h, kRequest, 1, 3);
  ASSERT_NE(body, nullptr);
  Byte* b = blockOf(h, body);
  const ChunkDescriptor* d = chunkmap::find(b);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->big);
  EXPECT_EQ(d->base, b);
  EXPECT_EQ(d->size, kChunkBytes);
  EXPECT_TRUE(chunkmap::holdsRange(b, kChunkBytes));
  EXPECT_GT(chunkmap::tableBytes(), tableBytes);
  fs()->FSRLS(h, body);
  EXPECT_EQ(chunkmap::find(b), nullptr);
  EXPECT_EQ(qdosLiveChunkBytes(), chunkBytes);
  expectConsistent();

  // Tear-down gives the map's tables back with the chunks.
  qdhost::StepResult r = host().stop(0);
  EXPECT_TRUE(r) << r.message;
  started_ = false;
  EXPECT_EQ(qdosLiveTables(), 0u);
}

// A big block's resize whose tables the OS refuses answers null and leaves
// the block, its descriptor and its entry as they were.
TEST_F(ChunkMapModuleTest, BigBlockResizeWhoseTablesAreRefusedChangesNothing) {
  QdHandle h = newWorkspace();
  constexpr uint32_t n = 300000;
  auto* body = static_cast<unsigned char*>(fs()->FSGET(h, n, 5, 4));
  ASSERT_NE(body, nullptr);
  for (uint32_t i = 0; i < n; ++i) body[i] = static_cast<unsigned char>(i * 7 + 3);
  Byte* b = blockOf(h, body);
  ChunkDescriptor* d = chunkmap::find(b);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->big);
  const ChunkDescriptor saved = *d;
  const size_t lines = host().events().size();

  qdosSetTableBudget(0);
  EXPECT_EQ(fs()->FSRESIZE(h, body, 4 * n), nullptr);
  qdosSetTableBudget(-1);
  EXPECT_EQ(chunkmap::find(b), d);
  EXPECT_EQ(d->base, saved.base);
  EXPECT_EQ(d->size, saved.size);
  EXPECT_TRUE(chunkmap::holdsRange(b, d->size));
  EXPECT_EQ(fs()->FSOSIZE(h, body), n);
  uint32_t differing = 0;
  for (uint32_t i = 0; i < n; ++i) differing += body[i] != static_cast<unsigned char>(i * 7 + 3);
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(host().events().size(), lines);
  expectConsistent();

  auto* grown = static_cast<unsigned char*>(fs()->FSRESIZE(h, body, 4 * n));
  ASSERT_NE(grown, nullptr);
  Byte* g = blockOf(h, grown);
  EXPECT_EQ(chunkmap::find(g), d);
  EXPECT_TRUE(chunkmap::holdsRange(g, d->size));
  EXPECT_GE(d->size, 4 * n);
  expectConsistent();
  fs()->FSRLS(h, grown);
}

}  // namespace
}  // namespace qdmm::test
