// Fault sweep: one fixed scenario (set-up, FSBTREESIZE, several workspaces, a
// workload in every zone and in the global pool, a run of global requests
// that each need a refill, tear-down) run once for every number k of OS
// allocations (and, separately, heap allocations) that may succeed before the
// OS stand-in refuses. Every run must end without a crash, answer each
// refusal the documented way (a no-memory signal of value 256, on the
// DirectErrors route for the global pool; a null in the soft and type-20
// cases, with "UWFSGONE in GlobalFSGET" for the global pool; a logged
// allocation failure), leave every pool consistent after every step, keep the
// contents of a block whose resize was refused, recover once chunks come back
// to the pools, and give every byte back by the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "diag/check.h"
#include "fs/workspace_memory.h"
#include "global/global_pool.h"
#include "module/entry.h"
#include "module/version_query.h"
#include "qdhost/host.h"
#include "qdos/qdos.h"

namespace {

using qdhost::Host;

// Lines the module may log in this scenario; anything else is a fault.
const std::regex kExpectedEvents(
    "OS memory allocation of [0-9]+ bytes failed in (OSAlloc|BigChunkAlloc)\\(\\)|"
    "(Permanent|Temporary|Large BTREE|Small BTREE) memory is (no longer )?low|"
    "GlobalConstructor\\(\\) failed|wmDeleteMod\\(\\) failed|Workspace constructor failed|FSGONE|"
    "system error FSGET0[56]|UWFSGONE in GlobalFSGET");

struct Block {
  QdHandle h;
  void* body;
  uint32_t size;
  uint16_t zone;
  uint8_t stamp;
};

// What the sweep's runs reached of the global refill's failure path, so that
// a sweep that never gets there fails instead of passing by default.
struct GlobalRefusals {
  uint64_t signalled = 0;  // FSGET on a global handle raised no-memory
  uint64_t logged = 0;     // FSGETSOFT on a global handle answered null
  uint64_t recovered = 0;  // the same request served once chunks came back
};

class Scenario {
 public:
  Scenario(Host& host, GlobalRefusals& reached) : host_(host), reached_(reached) {}

  // Runs everything; returns a description of the first fault, or "".
  std::string run() {
    qdhost::StepResult r = host_.start();
    if (!r) {
      // Set-up stopped part way: tearing down undoes what was built.
      host_.runModDestruct(QD_DESTRUCT_REASON_FORCE);
      return events();
    }
    // May fail part way; without it the B-tree zones are left alone.
    btreeSized_ = static_cast<bool>(host_.runBtreeSize(100, 40));
    if (auto e = consistent("FSBTREESIZE"); !e.empty()) return e;

    std::vector<uint32_t> workspaces;
    for (int i = 0; i < 3; ++i) {
      uint32_t id = host_.createWorkspace();
      if (id != Host::kNoWorkspace) workspaces.push_back(id);
      if (auto e = consistent("wsConstruct"); !e.empty()) return e;
    }
    std::vector<QdHandle> handles;
    for (uint32_t id : workspaces) handles.push_back(host_.workspaceHandle(id));
    handles.push_back(host_.globalHandle(host_.addModule("Sql Engine")));

    std::mt19937 rng(7);
    const uint32_t sizes[] = {0, 1, 24, 100, 500, 3000, 20000, 140, 300000};
    const uint16_t zones[] = {2, 3, 4, 5, 6, 0};
    for (int op = 0; op < 400; ++op) {
      QdHandle h = handles[rng() % handles.size()];
      const bool global = qdmm::isGlobalHandle(h);
      const unsigned choice = rng() % 10;
      if (choice < 5 || live_.empty()) {
        uint16_t zone = zones[rng() % (global ? 5 : 6)];
        uint32_t size = sizes[rng() % std::size(sizes)];
        if (qdmm::isBtreeZone(zone)) {
          if (!btreeSized_) zone = 3;
          else size = rng() % 2 ? 60 : 8;
        }
        allocate(h, size, zone, rng() % 3 == 0);
      } else if (choice < 8) {
        release(rng() % live_.size());
      } else {
        resize(rng() % live_.size(), sizes[rng() % std::size(sizes)]);
      }
      if (!fault_.empty()) return fault_;
      if (auto e = consistent("workload"); !e.empty()) return e;
    }
    globalRefills(handles.back());
    if (!fault_.empty()) return fault_;
    if (auto e = consistent("global refills"); !e.empty()) return e;
    while (!live_.empty() && fault_.empty()) release(live_.size() - 1);
    if (!fault_.empty()) return fault_;
    for (uint32_t id : workspaces)
      if (host_.destroyWorkspace(id) != 0) return "wsDestruct failed";
    r = host_.stop(0);
    if (!r) return r.message;
    return events();
  }

 private:
  // The module's report of a refusal: only no-memory 256 may come back here.
  bool acceptable(const qdhost::Signal& s) {
    if (s.kind() == qdhost::SignalKind::NoMemory && s.value() == QD_NOMEMORY_FS) return true;
    fault_ = std::string("unexpected signal: ") + s.what();
    return false;
  }

  void allocate(QdHandle h, uint32_t size, uint16_t zone, bool soft) {
    const QdFsInterface* fs = host_.fs();
    try {
      void* body = soft ? fs->FSGETSOFT(h, size, 7, zone) : fs->FSGET(h, size, 7, zone);
      if (body == nullptr) {
        if (!soft) fault_ = "FSGET answered null outside the soft mode";
        return;
      }
      Block b{h, body, size, zone, static_cast<uint8_t>(++stampCounter_)};
      std::memset(body, b.stamp, size);
      live_.push_back(b);
    } catch (const qdhost::Signal& s) {
      if (soft) fault_ = std::string("FSGETSOFT signalled: ") + s.what();
      acceptable(s);
    }
  }

  // Global blocks that fill a whole Perm (zone 4) or Temp (zone 3) chunk:
  // each one needs a refill of its own, so once the budget is spent a refill
  // fails inside GlobalFSGET, which must then give up. Every refusal is
  // checked for its answer and for what it left, and then for recovery:
  // with two such blocks released, their chunks are back in the common pool
  // and the same request must succeed without the OS.
  void globalRefills(QdHandle h) {
    std::vector<Block> whole[2];  // [0] zone 4, [1] zone 3
    for (int round = 0; round < 6 && fault_.empty(); ++round) {
      for (int z = 0; z < 2 && fault_.empty(); ++z) {
        const uint16_t zone = z == 0 ? 4 : 3;
        const bool soft = round % 2 == 1;
        if (globalWhole(h, zone, soft, whole[z]) || !fault_.empty()) continue;
        if (whole[z].size() < 2) continue;  // no chunks to give back yet
        for (int i = 0; i < 2; ++i) {
          release(whole[z].back());
          whole[z].pop_back();
        }
        if (globalWhole(h, zone, soft, whole[z])) {
          ++reached_.recovered;
        } else if (fault_.empty()) {
          fault_ = "no recovery: a whole-chunk global request refused with two chunks back in the pool";
        }
      }
    }
    for (std::vector<Block>& blocks : whole)
      for (const Block& b : blocks) live_.push_back(b);
  }

  // One whole-chunk global request; true when it was served. A refusal must
  // be answered as no memory and must leave the global pool's chunks as
  // they were.
  bool globalWhole(QdHandle h, uint16_t zone, bool soft, std::vector<Block>& held) {
    constexpr uint32_t kWhole = 262144 - 32;  // the block that fills a default chunk
    const QdFsInterface* fs = host_.fs();
    const size_t chunks = chunkCount(qdmm::g_subPools[0].store.chunks);
    const size_t mark = host_.events().size();
    try {
      void* body = soft ? fs->FSGETSOFT(h, kWhole, 7, zone) : fs->FSGET(h, kWhole, 7, zone);
      if (body != nullptr) {
        Block b{h, body, kWhole, zone, static_cast<uint8_t>(++stampCounter_)};
        std::memset(body, b.stamp, kWhole);
        held.push_back(b);
        return true;
      }
      if (!soft) {
        fault_ = "global FSGET answered null outside the soft mode";
        return false;
      }
      const std::vector<std::string> events = host_.events();
      if (events.size() <= mark || events.back() != "UWFSGONE in GlobalFSGET")
        fault_ = "a refused global FSGETSOFT did not log \"UWFSGONE in GlobalFSGET\"";
      ++reached_.logged;
    } catch (const qdhost::Signal& s) {
      if (soft) {
        fault_ = std::string("global FSGETSOFT signalled: ") + s.what();
        return false;
      }
      if (!acceptable(s)) return false;
      if (s.route() != qdhost::Route::Direct) fault_ = "a global no-memory signal off the DirectErrors route";
      ++reached_.signalled;
    }
    if (fault_.empty() && chunkCount(qdmm::g_subPools[0].store.chunks) != chunks)
      fault_ = "a refused global request kept chunks";
    return false;
  }

  static size_t chunkCount(qdmm::ChunkDescriptor* head) {
    size_t n = 0;
    for (qdmm::ChunkDescriptor* d = head; d != nullptr && (n == 0 || d != head); d = d->next) ++n;
    return n;
  }

  void release(const Block& b) {
    if (!intact(b, b.size)) fault_ = "stamp damaged before release";
    host_.fs()->FSRLS(b.h, b.body);
  }

  bool intact(const Block& b, uint32_t bytes) {
    const auto* p = static_cast<const uint8_t*>(b.body);
    for (uint32_t i = 0; i < bytes; ++i)
      if (p[i] != b.stamp) return false;
    return true;
  }

  void release(size_t i) {
    Block b = live_[i];
    live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(i));
    release(b);
  }

  void resize(size_t i, uint32_t size) {
    Block& b = live_[i];
    if (qdmm::isBtreeZone(b.zone)) return;  // node blocks are not resized
    try {
      void* moved = host_.fs()->FSRESIZE(b.h, b.body, size);
      if (moved == nullptr) {
        if (!intact(b, b.size)) fault_ = "a refused resize damaged the old block";
        return;
      }
      const uint32_t kept = std::min(b.size, size);
      b.body = moved;
      if (!intact(b, kept)) fault_ = "resize lost contents";
      b.size = size;
      std::memset(moved, b.stamp, size);
    } catch (const qdhost::Signal& s) {
      if (acceptable(s) && !intact(b, b.size)) fault_ = "a refused resize damaged the old block";
    }
  }

  std::string consistent(const char* step) {
    std::string e = qdmm::check::all();
    for (uint32_t id : host_.workspaceIds()) {
      if (!e.empty()) break;
      auto* ws = static_cast<qdmm::WorkspaceMemory*>(host_.moduleRecord(id));
      if (ws != nullptr) e = qdmm::check::workspace(*ws);
    }
    return e.empty() ? e : std::string(step) + ": " + e;
  }

  std::string events() {
    for (const std::string& e : host_.events())
      if (!std::regex_match(e, kExpectedEvents)) return "unexpected event-log line: " + e;
    return {};
  }

  Host& host_;
  GlobalRefusals& reached_;
  std::vector<Block> live_;
  unsigned stampCounter_ = 0;
  bool btreeSized_ = false;
  std::string fault_;
};

struct Budget {
  const char* name;
  void (*set)(int64_t);
  uint64_t (*attempts)();
};

const Budget kBudgets[] = {
    {"chunk", qdosSetChunkBudget, qdosChunkAllocAttempts},
    {"heap", qdosSetHeapBudget, qdosHeapAllocAttempts},
};

// Runs the scenario once with budget k (-1: unlimited) and checks the end
// state; returns the attempts it made.
uint64_t runOnce(const Budget& budget, int64_t k, GlobalRefusals& reached) {
  qdosSetSleepScale(0);
  const uint64_t before = budget.attempts();
  std::string fault;
  {
    Host host;
    EXPECT_TRUE(host.useModule(modMain, modverQuery));
    budget.set(k);
    fault = Scenario(host, reached).run();
    budget.set(-1);
  }
  EXPECT_EQ(fault, "") << budget.name << " budget " << k;
  EXPECT_EQ(qdosLiveChunks(), 0u) << budget.name << " budget " << k;
  EXPECT_EQ(qdosLiveHeapBlocks(), 0u) << budget.name << " budget " << k;
  return budget.attempts() - before;
}

void PrintTo(const Budget& b, std::ostream* os) { *os << b.name << " budget"; }

class FaultSweep : public ::testing::TestWithParam<Budget> {};

TEST_P(FaultSweep, EveryRefusalIsAnsweredAndNothingIsLeftBehind) {
  const Budget& budget = GetParam();
  GlobalRefusals reached;
  const uint64_t total = runOnce(budget, -1, reached);
  ASSERT_GT(total, 10u);
  EXPECT_EQ(reached.signalled + reached.logged, 0u) << "unlimited, no global request is refused";
  std::printf("%s budget: %llu allocations in the scenario\n", budget.name, static_cast<unsigned long long>(total));
  for (int64_t k = 0; k <= static_cast<int64_t>(total); ++k) {
    runOnce(budget, k, reached);
    if (HasFailure()) return;  // the first failing k tells the story
  }
  std::printf("global refill refusals: %llu signalled, %llu logged, %llu recovered\n",
              static_cast<unsigned long long>(reached.signalled), static_cast<unsigned long long>(reached.logged),
              static_cast<unsigned long long>(reached.recovered));
  EXPECT_GT(reached.signalled, 0u) << "no run drove a global refill to failure through FSGET";
  EXPECT_GT(reached.logged, 0u) << "no run drove a global refill to failure through FSGETSOFT";
  EXPECT_GT(reached.recovered, 0u) << "no run saw the global pool recover after a refusal";
}

INSTANTIATE_TEST_SUITE_P(Budgets, FaultSweep, ::testing::ValuesIn(kBudgets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
