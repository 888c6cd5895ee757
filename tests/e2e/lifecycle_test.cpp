// The whole life of the loaded module in the server's order, with many
// workspaces on several threads working at once and blocks of the global
// pool for several owner modules, ending with nothing left with the OS.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "e2e_fixture.h"

namespace qdmm::e2e {
namespace {

constexpr int kThreads = 8;
constexpr int kWorkspacesPerThread = 20;
constexpr int kOpsPerWorkspace = 300;

struct Held {
  unsigned char* p;
  uint32_t size;
  uint16_t type;
  uint16_t zone;
  unsigned char fill;
};

bool intact(const Held& b) {
  for (uint32_t i = 0; i < b.size; ++i)
    if (b.p[i] != b.fill) return false;
  return true;
}

// One server thread: workspaces one after another, each with a random mix
// of allocations (also B-tree nodes and big blocks), releases, resizes and
// copies, every block's bytes checked before it goes; and global blocks for
// the owner modules, some of which outlive the thread.
class Worker {
 public:
  // tolerant: no memory is part of the run (the OS stand-in refuses chunks);
  // a signalled operation changes nothing and the thread goes on.
  Worker(int index, qdhost::Host& host, const std::vector<QdHandle>& globals, int workspaces, bool tolerant)
      : index_(index), host_(host), fs_(host.fs()), globals_(globals), workspaces_(workspaces),
        tolerant_(tolerant), rng_(1234u + index) {}

  void run() {
    for (int w = 0; w < workspaces_; ++w) oneWorkspace();
  }

  std::vector<std::pair<QdHandle, Held>> keptGlobal;
  int noMemorySignals = 0;
  int failedWorkspaces = 0;

 private:
  uint32_t pick(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_); }
  unsigned char nextFill() { return static_cast<unsigned char>(pick(1, 255)); }
  // A block type; never 20, for which FSGET answers null instead of
  // signalling a shortage.
  uint16_t anyType() {
    const auto t = static_cast<uint16_t>(pick(1, 63));
    return t == QD_TYPE_NO_SIGNAL ? 64 : t;
  }
  template <class V>
  size_t anyOf(const V& v) { return pick(0, static_cast<uint32_t>(v.size() - 1)); }

  void checkHeader(QdHandle h, const Held& b) {
    EXPECT_EQ(fs_->FSOSIZE(h, b.p), b.size);
    EXPECT_EQ(fs_->FSOTYP(h, b.p), static_cast<int16_t>(b.type));
    EXPECT_TRUE(intact(b)) << "thread " << index_ << ": block of " << b.size << " bytes overwritten";
  }

  void get(QdHandle h, std::vector<Held>& held) {
    Held b{};
    b.zone = static_cast<uint16_t>(pick(2, 6));
    if (b.zone == 5) {
      b.size = pick(1, 100);  // within a large node
    } else if (b.zone == 6) {
      b.size = pick(1, 40);  // within a small node
    } else {
      b.size = pick(0, 60) == 0 ? pick(270000, 400000) : pick(1, 4000);  // now and then a big chunk
    }
    b.type = anyType();
    b.fill = nextFill();
    b.p = static_cast<unsigned char*>(fs_->FSGET(h, b.size, b.type, b.zone));
    ASSERT_NE(b.p, nullptr);
    std::memset(b.p, b.fill, b.size);
    held.push_back(b);
  }

  void step(QdHandle h, std::vector<Held>& held, std::vector<std::pair<QdHandle, Held>>& global) {
    const uint32_t r = pick(0, 19);
    if (held.empty() || r < 8) {
      get(h, held);
    } else if (r < 11) {
      const size_t i = anyOf(held);
      checkHeader(h, held[i]);
      fs_->FSRLS(h, held[i].p);
      held[i] = held.back();
      held.pop_back();
    } else if (r < 14) {
      Held& b = held[anyOf(held)];
      if (b.zone > 4) return;  // B-tree nodes keep their size
      checkHeader(h, b);
      const uint32_t n = pick(1, 6000);
      auto* moved = static_cast<unsigned char*>(fs_->FSRESIZE(h, b.p, n));
      ASSERT_NE(moved, nullptr);
      b.p = moved;
      b.size = std::min(b.size, n);
      EXPECT_TRUE(intact(b)) << "resize lost bytes";
      b.size = n;
      std::memset(b.p, b.fill, n);
      EXPECT_EQ(fs_->FSOSIZE(h, b.p), n);
    } else if (r < 16) {
      const Held src = held[anyOf(held)];
      Held copy = src;
      copy.zone = static_cast<uint16_t>(pick(2, 4));
      copy.p = static_cast<unsigned char*>(fs_->FSCOPY(h, src.p, copy.zone));
      ASSERT_NE(copy.p, nullptr);
      checkHeader(h, copy);
      EXPECT_EQ(fs_->FSOZONE(h, copy.p), copy.zone);
      held.push_back(copy);
    } else {
      QdHandle g = globals_[anyOf(globals_)];
      Held b{};
      b.zone = static_cast<uint16_t>(pick(3, 4));
      b.size = pick(8, 3000);
      b.type = anyType();
      b.fill = nextFill();
      b.p = static_cast<unsigned char*>(fs_->FSGET(g, b.size, b.type, b.zone));
      ASSERT_NE(b.p, nullptr);
      std::memset(b.p, b.fill, b.size);
      global.emplace_back(g, b);
    }
  }

  void oneWorkspace() {
    const uint32_t id = host_.createWorkspace();
    if (id == qdhost::Host::kNoWorkspace) {
      EXPECT_TRUE(tolerant_) << "thread " << index_ << ": workspace not made";
      ++failedWorkspaces;
      return;
    }
    QdHandle h = host_.workspaceHandle(id);
    EXPECT_EQ(host_.validateWorkspace(id), 0);
    std::vector<Held> held;
    std::vector<std::pair<QdHandle, Held>> global;

    for (int op = 0; op < kOpsPerWorkspace; ++op) {
      try {
        step(h, held, global);
      } catch (const qdhost::Signal& s) {
        EXPECT_TRUE(tolerant_ && s.kind() == qdhost::SignalKind::NoMemory && s.value() == 256)
            << "thread " << index_ << ": " << s.what();
        ++noMemorySignals;
        // Make room: the thread's largest block goes.
        if (!held.empty()) {
          auto largest = std::max_element(held.begin(), held.end(),
                                          [](const Held& a, const Held& b) { return a.size < b.size; });
          fs_->FSRLS(h, largest->p);
          held.erase(largest);
        }
      }
      if (::testing::Test::HasFatalFailure()) break;
    }

    for (const Held& b : held) {
      checkHeader(h, b);
      fs_->FSRLS(h, b.p);
    }
    // Half of the global blocks go now, the rest stay for the main thread.
    for (size_t i = 0; i < global.size(); ++i) {
      checkHeader(global[i].first, global[i].second);
      if (i % 2 == 0) {
        fs_->FSRLS(global[i].first, global[i].second.p);
      } else {
        keptGlobal.push_back(global[i]);
      }
    }
    EXPECT_EQ(host_.destroyWorkspace(id), 0);
  }

  int index_;
  qdhost::Host& host_;
  const QdFsInterface* fs_;
  const std::vector<QdHandle>& globals_;
  int workspaces_;
  bool tolerant_;
  std::mt19937 rng_;
};

// Full reports are written into a directory of their own while the
// workers run: they walk every workspace as it is made, used and destroyed.
class LifecycleTest : public E2eTest {
 protected:
  void configure(qdhost::Host& h) override { reports_.configure(h); }

  void startInServerOrder() {
    ASSERT_TRUE(host().runModMain());
    ASSERT_TRUE(host().runModResolve());
    EXPECT_EQ(host().calls().count("resolveImport"), static_cast<size_t>(QD_IMPORT_COUNT));
    ASSERT_TRUE(host().runModListExports());
    ASSERT_TRUE(host().runModCheckImports());
    ASSERT_TRUE(host().runModConstruct());
    running_ = true;
    const auto addMod = host().calls().of("wmAddMod");
    ASSERT_EQ(addMod.size(), 1u);
    EXPECT_EQ(addMod[0].args.at(0), host().moduleId());
    ASSERT_TRUE(host().runBtreeSize(100, 40));
    for (const char* owner : {"Sql Engine", "Cube Loader", "Calc Server"})
      globals_.push_back(host().globalHandle(host().addModule(owner)));
  }

  // kThreads workers and one thread requesting full reports until they end.
  // Answers the number of reports requested.
  int runWorkers(bool tolerant) {
    workers_.clear();
    workers_.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) workers_.emplace_back(t, host(), globals_, kWorkspacesPerThread, tolerant);
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (Worker& w : workers_)
      threads.emplace_back([&w, &running] {
        w.run();
        --running;
      });
    int reports = 0;
    std::thread reporter([&] {
      while (running.load() > 0 && reports < 40) {
        requestReport(host().fs(), globals_[0], QD_REPORT_FULL);
        ++reports;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    for (std::thread& t : threads) t.join();
    reporter.join();
    return reports;
  }

  // The global blocks outlived their threads and workspaces: checked and
  // released here. Answers how many there were.
  size_t releaseKeptGlobalBlocks() {
    size_t kept = 0;
    for (Worker& w : workers_) {
      for (auto& [g, b] : w.keptGlobal) {
        EXPECT_EQ(fs()->FSOSIZE(g, b.p), b.size);
        EXPECT_EQ(fs()->FSOZONE(g, b.p), b.zone);
        EXPECT_TRUE(intact(b));
        fs()->FSRLS(g, b.p);
        ++kept;
      }
    }
    return kept;
  }

  void expectCompleteReports(size_t atLeast) {
    const auto files = reports_.files();
    EXPECT_GE(files.size(), atLeast);
    for (const std::string& f : files) {
      const std::string text = readFile(f);
      EXPECT_NE(text.find("Session Pool Report"), std::string::npos) << f;
      EXPECT_NE(text.find("FSREPORT END"), std::string::npos) << f;
    }
  }

  void stopInServerOrder() {
    qdhost::StepResult r = host().stop(0);
    running_ = false;
    EXPECT_TRUE(r) << r.message;
    EXPECT_EQ(r.step, qdhost::Step::ModDestruct);
    EXPECT_EQ(host().calls().count("wmDeleteMod"), 1u);
    EXPECT_EQ(qdosLiveChunks(), 0u);
    EXPECT_EQ(qdosLiveHeapBlocks(), 0u);
  }

  ReportDir reports_;
  std::vector<QdHandle> globals_;
  std::vector<Worker> workers_;
};

TEST_F(LifecycleTest, ServerOrderManyWorkspacesOnSeveralThreadsAndGlobalOwners) {
  startInServerOrder();
  if (HasFatalFailure()) return;
  const int reports = runWorkers(false);

  EXPECT_TRUE(host().workspaceIds().empty());
  EXPECT_EQ(host().calls().count("wsConstruct"), static_cast<size_t>(kThreads * kWorkspacesPerThread));
  EXPECT_TRUE(host().errors().raised().empty());
  EXPECT_FALSE(hasEvent("Workspace constructor failed"));
  EXPECT_FALSE(hasEvent("Workspace destructor failed"));
  EXPECT_GT(releaseKeptGlobalBlocks(), 0u);
  expectCompleteReports(static_cast<size_t>(reports));
  EXPECT_EQ(reports_.files().size(), static_cast<size_t>(reports));
  stopInServerOrder();
}

// The same workload while the OS stand-in gives only a few more chunks:
// allocations are refused with the no-memory signal, workspaces fail to be
// made, pools hit their shortage path (notice and full report under the
// class lock) with other threads running, and still nothing is lost.
TEST_F(LifecycleTest, ShortageOnSeveralThreadsLosesNothing) {
  startInServerOrder();
  if (HasFatalFailure()) return;
  qdosSetChunkBudget(12);
  runWorkers(true);
  qdosSetChunkBudget(-1);

  int signals = 0;
  for (const Worker& w : workers_) signals += w.noMemorySignals;
  EXPECT_GT(signals, 0);
  EXPECT_TRUE(host().workspaceIds().empty());
  EXPECT_FALSE(hasEvent("Workspace destructor failed"));
  for (const qdhost::EventLine& line : host().eventLog().lines()) {
    EXPECT_EQ(line.first, 0u) << line.text;
    EXPECT_EQ(line.third, 3u) << line.text;
    EXPECT_EQ(line.source, "Memory Mgr") << line.text;
  }
  releaseKeptGlobalBlocks();
  expectCompleteReports(1);

  // With memory again the module serves as before.
  QdHandle h = newWorkspace();
  void* b = fs()->FSGET(h, 300000, 7, 3);
  EXPECT_NE(b, nullptr);
  fs()->FSRLS(h, b);
  stopInServerOrder();
}

// The loaded module, started and given workspaces and blocks, and its host
// destroyed without stop(): the host's destructor tears the module down, so
// every chunk is back with the OS stand-in before the library is unloaded.
class HostDestructionTest : public E2eTest {};

TEST_F(HostDestructionTest, HostDestroyedWithoutStopGivesEveryChunkBack) {
  start();
  for (int w = 0; w < 3; ++w) {
    QdHandle h = newWorkspace();
    for (uint32_t size : {24u, 800u, 9000u, 300000u}) ASSERT_NE(fs()->FSGET(h, size, 7, 3), nullptr);
  }
  ASSERT_GT(qdosLiveChunks(), 0u);
  markStopped();
  host_.reset();
  EXPECT_EQ(qdosLiveChunks(), 0u) << "chunks left with the OS stand-in";
  EXPECT_EQ(qdosLiveHeapBlocks(), 0u) << "descriptors left on the heap";
  // The fixture's own checks run against a fresh host without a module.
  host_ = std::make_unique<qdhost::Host>();
}

}  // namespace
}  // namespace qdmm::e2e
