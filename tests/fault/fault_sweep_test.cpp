// Fault sweep: one fixed scenario (set-up, FSBTREESIZE, several workspaces, a
// workload in every zone and in the global pool, tear-down) run once for every
// number k of OS allocations (and, separately, heap allocations) that may
// succeed before the OS stand-in refuses. Every run must end without a crash,
// answer each refusal the documented way (a no-memory signal of value 256,
// a null in the soft and type-20 cases, a logged allocation failure), leave
// every pool consistent after every step, keep the contents of a block whose
// resize was refused, and give every byte back by the end.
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
#include "fs/ws.h"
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

class Scenario {
 public:
  explicit Scenario(Host& host) : host_(host) {}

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

  bool intact(const Block& b, uint32_t bytes) {
    const auto* p = static_cast<const uint8_t*>(b.body);
    for (uint32_t i = 0; i < bytes; ++i)
      if (p[i] != b.stamp) return false;
    return true;
  }

  void release(size_t i) {
    Block b = live_[i];
    if (!intact(b, b.size)) fault_ = "stamp damaged before release";
    live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(i));
    host_.fs()->FSRLS(b.h, b.body);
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
      if (ws != nullptr) e = qdmm::check::owner(ws->store);
    }
    return e.empty() ? e : std::string(step) + ": " + e;
  }

  std::string events() {
    for (const std::string& e : host_.events())
      if (!std::regex_match(e, kExpectedEvents)) return "unexpected event-log line: " + e;
    return {};
  }

  Host& host_;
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
uint64_t runOnce(const Budget& budget, int64_t k) {
  qdosSetSleepScale(0);
  const uint64_t before = budget.attempts();
  std::string fault;
  {
    Host host;
    EXPECT_TRUE(host.useModule(modMain, modverQuery));
    budget.set(k);
    fault = Scenario(host).run();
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
  const uint64_t total = runOnce(budget, -1);
  ASSERT_GT(total, 10u);
  std::printf("%s budget: %llu allocations in the scenario\n", budget.name, static_cast<unsigned long long>(total));
  for (int64_t k = 0; k <= static_cast<int64_t>(total); ++k) {
    runOnce(budget, k);
    if (HasFailure()) break;  // the first failing k tells the story
  }
}

INSTANTIATE_TEST_SUITE_P(Budgets, FaultSweep, ::testing::ValuesIn(kBudgets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
