// Placement: which free block each request gets, where a split leaves the
// rover and where a release puts it. Fixed workloads are replayed through a
// workspace and through the global pool, and a log of every call's placement
// is compared byte for byte with the log committed beside this file
// (golden/), written by the allocators as they were when it was committed.
// Work on the allocators' speed must leave every line as it is; a change of
// placement that is meant rewrites the logs (README.md says how).
//
// A log line per call, every position as "<chunk> <offset>": the chunk's
// place in the owner's chunk list counted from its head, and the block
// start's byte offset from the chunk's base. Both follow from what the
// allocators decide (the list's order, the carving), never from where the OS
// maps a chunk, so the log is the same in every build and on every machine.
//   G <chunk> <offset> <rover>   FSGET: the block handed out
//   Z <chunk> <offset> <rover>   FSRESIZE: the block it answered
//   R <rover>                    FSRLS
// <rover> is the member the rover of the block's class designates after the
// call, as a position, or "head" for the list's head.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "global/global_pool.h"
#include "pools/chunk_map.h"
#include "store/free_store.h"
#include "store/zone_table.h"
#include "support/index_policy.h"
#include "support/module_fixture.h"
#include "workload/trace.h"

namespace qdmm::test {
namespace {

using block::Byte;

// --- workloads ---------------------------------------------------------------

enum class Call : uint8_t { kGet, kRelease, kResize };

// One call on a slot of the workload's own; a slot holds one live block.
struct Step {
  Call call;
  uint32_t slot;
  uint32_t size;  // bytes asked (0 for a release)
  uint16_t zone;  // the zone a get asks of
};

struct Workload {
  std::vector<Step> steps;
  uint32_t slots = 0;
};

// splitmix64: the same numbers with every compiler and library, which the
// standard distributions do not promise.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  uint32_t between(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
};

// Mostly small blocks, so that ties and exact fits are common; blocks up to
// nearly a whole 256 KiB chunk, which send requests to a refill; and a few
// big blocks (a chunk of their own) past it.
uint32_t seededSize(Rng& rng) {
  const uint32_t r = rng.below(1000);
  if (r < 550) return rng.between(0, 120);
  if (r < 850) return rng.between(121, 2048);
  if (r < 970) return rng.between(2049, 32768);
  if (r < 997) return rng.between(32769, 260000);
  return rng.between(300000, 1u << 20);
}

// Gets over zones 2, 3 and 4 (both regular classes) into random slots; a
// live slot is released, or one time in five resized to a size of the same
// mix (growing, shrinking, into and out of a big chunk).
Workload mixedWorkload(uint64_t seed, uint32_t calls) {
  Workload w;
  w.slots = 1500;
  Rng rng{seed};
  std::vector<bool> live(w.slots, false);
  while (w.steps.size() < calls) {
    const uint32_t slot = rng.below(w.slots);
    if (!live[slot]) {
      const uint32_t size = seededSize(rng);
      w.steps.push_back({Call::kGet, slot, size, static_cast<uint16_t>(rng.between(2, 4))});
      live[slot] = true;
    } else if (rng.below(5) == 0) {
      w.steps.push_back({Call::kResize, slot, seededSize(rng), 0});
    } else {
      w.steps.push_back({Call::kRelease, slot, 0, 0});
      live[slot] = false;
    }
  }
  return w;
}

// Six live blocks at most, of six sizes, over zones 2 to 4: every list stays
// shorter than the walk that makes a class count its sizes, so each search
// is the plain walk of the list, and equal free sizes (its ties) are common.
Workload shortListWorkload(uint64_t seed, uint32_t calls) {
  static constexpr uint32_t kSizes[] = {1, 20, 50, 90, 150, 300};
  Workload w;
  w.slots = 6;
  Rng rng{seed};
  std::vector<bool> live(w.slots, false);
  while (w.steps.size() < calls) {
    const uint32_t slot = rng.below(w.slots);
    if (live[slot]) {
      w.steps.push_back({Call::kRelease, slot, 0, 0});
    } else {
      w.steps.push_back({Call::kGet, slot, kSizes[rng.below(6)], static_cast<uint16_t>(rng.between(2, 4))});
    }
    live[slot] = !live[slot];
  }
  return w;
}

// A list long enough that its searches go to the size index: 3,000 free
// blocks in zone 3 between blocks that stay, most small, one in 32 of one of
// 30 larger sizes (three of each). A search for one of those sizes walks
// about a third of the list to reach it, so the class soon builds its index,
// which from then on decides among the equal sizes; gets of those sizes and
// releases of random blocks follow.
Workload longListWorkload(uint64_t seed, uint32_t calls) {
  constexpr uint32_t kHoles = 3000;
  const auto larger = [](uint32_t k) { return 1000 + 40 * k; };
  Workload w;
  w.slots = 2 * kHoles;
  Rng rng{seed};
  for (uint32_t i = 0; i < kHoles; ++i) {
    const uint32_t hole = i % 32 == 0 ? larger(i / 32 % 30) : 40 + 32 * rng.below(6);
    w.steps.push_back({Call::kGet, 2 * i, 24, 3});
    w.steps.push_back({Call::kGet, 2 * i + 1, hole, 3});
  }
  for (uint32_t i = 0; i < kHoles; ++i) w.steps.push_back({Call::kRelease, 2 * i + 1, 0, 0});
  std::vector<bool> live(w.slots, false);
  for (uint32_t i = 0; i < kHoles; ++i) live[2 * i] = true;
  while (w.steps.size() < calls) {
    const uint32_t slot = rng.below(w.slots);
    if (live[slot]) {
      w.steps.push_back({Call::kRelease, slot, 0, 0});
    } else {
      w.steps.push_back({Call::kGet, slot, larger(rng.below(30)), 3});
    }
    live[slot] = !live[slot];
  }
  return w;
}

// A trace slice (traces/NAME.bin.zst: the first 20,000 records of the
// program's trace) as the benchmark replays it: its decoding, every get in
// zone 3 (bench/module_heap.h).
Workload traceWorkload(const std::string& name) {
  const bench::trace::Replay& replay = bench::trace::replay(QDMM_PLACEMENT_DIR "/traces", name);
  Workload w;
  w.slots = replay.slots;
  for (const bench::trace::Step& s : replay.steps) {
    switch (s.op) {
      case bench::trace::Op::kGet:
      case bench::trace::Op::kGetZeroed:
        w.steps.push_back({Call::kGet, s.slot, s.size, 3});
        break;
      case bench::trace::Op::kRelease:
        w.steps.push_back({Call::kRelease, s.slot, 0, 0});
        break;
      case bench::trace::Op::kResize:
        w.steps.push_back({Call::kResize, s.slot, s.size, 0});
        break;
    }
  }
  return w;
}

// --- the log -----------------------------------------------------------------

class PlacementLog {
 public:
  explicit PlacementLog(FreeStore& store) : store_(store) {}

  // After a get or a resize that answered block b of the given zone.
  void handedOut(char what, const Byte* b, uint16_t zone) {
    numberChunks();
    text_ += what;
    text_ += ' ';
    text_ += position(b);
    text_ += ' ';
    text_ += rover(zone);
    text_ += '\n';
  }
  // After a release of a block of the given zone.
  void released(uint16_t zone) {
    numberChunks();
    text_ += "R ";
    text_ += rover(zone);
    text_ += '\n';
  }

  const std::string& text() const { return text_; }

 private:
  // The chunks by their place in the owner's list. Rebuilt after every call:
  // a chunk that comes or goes moves the places of the ones after it.
  void numberChunks() {
    places_.clear();
    uint32_t place = 0;
    const chunklist::ListWalk walk =
        chunklist::forEach(store_.chunks, [&](ChunkDescriptor* d) { places_.emplace(d, place++); });
    EXPECT_EQ(walk, chunklist::ListWalk::complete) << "the owner's chunk list is broken";
  }

  std::string position(const Byte* b) {
    const ChunkDescriptor* d = chunkmap::find(b);
    const auto it = d != nullptr ? places_.find(d) : places_.end();
    if (it == places_.end()) {
      ADD_FAILURE() << "a block outside the owner's chunks, line " << lineCount() + 1;
      return "outside";
    }
    return std::to_string(it->second) + ' ' + std::to_string(b - reinterpret_cast<const Byte*>(d->base));
  }

  std::string rover(uint16_t zone) {
    const int cls = kZoneClass[zone];
    const Byte* m = freelist::roverMember(store_, cls);
    if (m == freelist::head(store_, cls)) return "head";
    return position(m);
  }

  size_t lineCount() const { return static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n')); }

  FreeStore& store_;
  std::unordered_map<const ChunkDescriptor*, uint32_t> places_;
  std::string text_;
};

// --- golden logs -------------------------------------------------------------

// The logs are kept zstd-compressed and read and written through the zstd
// program, as the benchmark reads the traces. Paths are quoted for the
// shell; the test's own paths hold no quote.
std::optional<std::string> readCompressed(const std::string& path) {
  const std::string command = "zstd -dcq -- '" + path + "' 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return text;
}

bool writeCompressed(const std::string& path, const std::string& text) {
  const std::string command = "zstd -q -19 -f -o '" + path + "'";
  std::FILE* pipe = ::popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), pipe) == text.size();
  return ::pclose(pipe) == 0 && written;
}

std::vector<std::string_view> linesOf(const std::string& text) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text.data() + from, end - from);
    from = end + 1;
  }
  return lines;
}

// The first call whose line differs, with both lines; "" when the logs are
// the same byte for byte.
std::string firstDifference(const std::string& golden, const std::string& now) {
  if (golden == now) return "";
  const std::vector<std::string_view> a = linesOf(golden), b = linesOf(now);
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const auto lineOr = [](const std::vector<std::string_view>& lines, size_t k) {
    return k < lines.size() ? std::string(lines[k]) : std::string("(log ended)");
  };
  return "call " + std::to_string(i + 1) + " of " + std::to_string(b.size()) + "\n  golden: " + lineOr(a, i) +
         "\n  now:    " + lineOr(b, i);
}

// --- the test ----------------------------------------------------------------

struct Case {
  const char* workload;  // a seeded workload above, or the name of a trace slice
  OwnerKind owner;
  // When classes walk, count their sizes or keep their size index decides
  // how fast a search is, never what it answers: every policy replays the
  // same committed log. Null: the module's own.
  const char* policyName = nullptr;
  sizeindex::Policy policy = sizeindex::kDefaultPolicy;
};

// The name of the case's committed log.
std::string caseName(const Case& c) {
  return std::string(c.workload) + (c.owner == OwnerKind::Workspace ? ".workspace" : ".global");
}
std::string testName(const Case& c) {
  return caseName(c) + (c.policyName != nullptr ? std::string(".") + c.policyName : std::string());
}
void PrintTo(const Case& c, std::ostream* os) { *os << testName(c); }

class PlacementTest : public ModuleFixture, public ::testing::WithParamInterface<Case> {
 protected:
  // One global sub-pool, whatever the machine's CPU count (absent, the
  // setting is one sub-pool per CPU); every other setting is the default.
  void configure(qdhost::Host& host) override { host.config().set("MemoryManagement", "GlobalSubPools", "1"); }

  static constexpr uint16_t kType = 7;

  // Replays w through h, whose free store is store, then releases the
  // blocks still live in slot order (their releases are logged too).
  std::string replay(const Workload& w, QdHandle h, FreeStore& store) {
    const block::Layout layout = layoutOf(h);
    PlacementLog log(store);
    std::vector<void*> body(w.slots, nullptr);
    std::vector<uint16_t> zone(w.slots, 0);
    for (const Step& s : w.steps) {
      void*& slot = body[s.slot];
      switch (s.call) {
        case Call::kGet:
          EXPECT_EQ(slot, nullptr) << "a get into a live slot";
          slot = fs()->FSGET(h, s.size, kType, s.zone);
          zone[s.slot] = s.zone;
          log.handedOut('G', block::blockOfBody(slot, layout), s.zone);
          break;
        case Call::kResize:
          slot = fs()->FSRESIZE(h, slot, s.size);
          log.handedOut('Z', block::blockOfBody(slot, layout), zone[s.slot]);
          break;
        case Call::kRelease:
          fs()->FSRLS(h, slot);
          slot = nullptr;
          log.released(zone[s.slot]);
          break;
      }
      if (HasFailure()) break;
    }
    for (uint32_t i = 0; i < w.slots; ++i) {
      if (body[i] == nullptr) continue;
      fs()->FSRLS(h, body[i]);
      body[i] = nullptr;
      log.released(zone[i]);
    }
    return log.text();
  }
};

// The workload of a case.
Workload workloadOf(const Case& c) {
  const std::string name = c.workload;
  if (name == "mixed") return mixedWorkload(0x5EED'0001, 20000);
  if (name == "short-lists") return shortListWorkload(0x5EED'0002, 10000);
  if (name == "long-lists") return longListWorkload(0x5EED'0003, 20000);
  return traceWorkload(c.workload);
}

std::string goldenPath(const Case& c) { return std::string(QDMM_PLACEMENT_DIR "/golden/") + caseName(c) + ".log.zst"; }

TEST_P(PlacementTest, MatchesTheCommittedLog) {
  const Case& c = GetParam();
  IndexPolicyScope policy{c.policy};
  Workload w;
  try {
    w = workloadOf(c);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const QdHandle h = handleOf(c.owner);
  FreeStore& store = c.owner == OwnerKind::Global ? g_subPools[0].store : memoryOf(h)->store;
  const std::string log = replay(w, h, store);
  ASSERT_FALSE(HasFailure());

  const std::string path = goldenPath(c);
  const char* write = std::getenv("QDMM_PLACEMENT_WRITE");
  if (write != nullptr && std::string(write) == "1" && c.policyName == nullptr) {
    ASSERT_TRUE(writeCompressed(path, log)) << "cannot write " << path << " (is zstd installed?)";
    GTEST_SKIP() << "wrote " << path << " (" << w.steps.size() << " calls); nothing compared";
  }
  const std::optional<std::string> golden = readCompressed(path);
  ASSERT_TRUE(golden.has_value()) << "cannot read " << path << " (is zstd installed?)";
  const std::string difference = firstDifference(*golden, log);
  EXPECT_EQ(difference, "") << testName(c) << ": placement changed";
}

// Each workload through a workspace and through the global pool, with the
// module's policy and with each policy of the tests.
std::vector<Case> allCases() {
  const char* const workloads[] = {"mixed", "short-lists", "long-lists", "sqlite", "perl"};
  const Case policies[] = {{nullptr, OwnerKind::Workspace},
                           {nullptr, OwnerKind::Workspace, "walk_only", kWalkOnly},
                           {nullptr, OwnerKind::Workspace, "census_only", kCountedOnly},
                           {nullptr, OwnerKind::Workspace, "always_indexed", kAlwaysIndexed},
                           {nullptr, OwnerKind::Workspace, "churning_index", kChurningIndex}};
  std::vector<Case> cases;
  for (const Case& p : policies)
    for (const char* w : workloads)
      for (OwnerKind owner : {OwnerKind::Workspace, OwnerKind::Global})
        cases.push_back({w, owner, p.policyName, p.policy});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Workloads, PlacementTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = testName(info.param);
                           for (char& ch : name)
                             if (ch == '.' || ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace qdmm::test
