// Seeded multi-thread stress: T lanes, each serving its own workspace through
// a thread that is re-created every round (the workspace destroyed with
// whatever it still holds and built anew), all sharing the global pool.
// Blocks of a long-tailed size mix in zones 0 and 2-6, resizes, copies and
// dynamic arrays; every block is filled from a value derived from its
// identity and checked before every release and after every resize; global
// blocks pass from thread to thread through a shared slot array and are
// released by whichever thread takes them out. At the end the invariant
// checker runs over every pool and every byte must be back with the OS.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diag/check.h"
#include "fs/workspace_memory.h"
#include "module/entry.h"
#include "module/version_query.h"
#include "qdhost/host.h"
#include "qdos/qdos.h"

namespace {

uint64_t envOr(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Params {
  unsigned threads = static_cast<unsigned>(envOr("QDMM_STRESS_THREADS", 8));
  uint64_t ops = envOr("QDMM_STRESS_OPS", 1500);
  unsigned rounds = static_cast<unsigned>(envOr("QDMM_STRESS_ROUNDS", 3));
  uint64_t seed = envOr("QDMM_STRESS_SEED", 20261222);
};

// The byte at offset i of a block whose identity is id.
inline uint8_t stampByte(uint64_t id, uint32_t i) {
  uint64_t x = id * 0x9E3779B97F4A7C15ull + i;
  x ^= x >> 29;
  return static_cast<uint8_t>(x * 0xBF58476D1CE4E5B9ull >> 56);
}

void stamp(void* p, uint64_t id, uint32_t from, uint32_t n) {
  auto* b = static_cast<uint8_t*>(p);
  for (uint32_t i = from; i < n; ++i) b[i] = stampByte(id, i);
}

bool stamped(const void* p, uint64_t id, uint32_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (uint32_t i = 0; i < n; ++i)
    if (b[i] != stampByte(id, i)) return false;
  return true;
}

struct Block {
  void* body;
  uint32_t size;
  uint16_t zone;
  uint64_t id;
};

struct Array {
  void* data;
  std::vector<int32_t> model;
};

// Global blocks in transit between threads.
class Exchange {
 public:
  explicit Exchange(size_t slots) : slots_(slots) {}
  // Puts b into a slot and hands back what was there (maybe nothing).
  std::optional<Block> swap(size_t slot, std::optional<Block> b) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Block> old = slots_[slot % slots_.size()];
    slots_[slot % slots_.size()] = b;
    return old;
  }
  std::vector<Block> drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Block> all;
    for (auto& s : slots_)
      if (s) all.push_back(*s), s.reset();
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<std::optional<Block>> slots_;
};

std::atomic<uint64_t> g_nextId{1};
std::atomic<uint64_t> g_verified{0};
std::mutex g_faultMutex;
std::string g_fault;

void fault(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  if (g_fault.empty()) g_fault = what;
}

class Worker {
 public:
  Worker(qdhost::Host& host, QdHandle global, Exchange& exchange, uint64_t seed, uint64_t ops)
      : host_(host), fs_(host.fs()), ar_(host.ar()), global_(global), exchange_(exchange), rng_(seed), ops_(ops) {}

  void run() {
    const uint32_t ws = host_.createWorkspace();
    if (ws == qdhost::Host::kNoWorkspace) return fault("wsConstruct failed");
    h_ = host_.workspaceHandle(ws);
    for (uint64_t op = 0; op < ops_ && g_fault.empty(); ++op) step();
    // Half the rounds release everything first, half leave the workspace's
    // blocks to wsDestruct.
    if (rng_() % 2 == 0) {
      while (!blocks_.empty()) release(blocks_.size() - 1);
      for (Array& a : arrays_) ar_->ARFREE(h_, &a.data);
      arrays_.clear();
    }
    const std::string e = qdmm::check::workspace(*static_cast<qdmm::WorkspaceMemory*>(host_.moduleRecord(ws)));
    if (!e.empty()) fault("workspace: " + e);
    if (host_.destroyWorkspace(ws) != 0) fault("wsDestruct failed");
  }

 private:
  // Most requests small; 1 % a hundred times larger, 0.1 % a thousand times,
  // and now and then one past a regular chunk.
  uint32_t size() {
    const unsigned r = rng_() % 10000;
    const uint32_t small = 8 + rng_() % 248;
    if (r < 5) return 270000 + rng_() % 400000;
    if (r < 15) return small * 1000;
    if (r < 115) return small * 100;
    return small;
  }

  void allocate(QdHandle h, bool global) {
    static const uint16_t kZones[] = {2, 3, 4, 5, 6, 0, 3, 4};
    uint16_t zone = kZones[rng_() % (global ? 5 : 8)];
    uint32_t n = qdmm::isBtreeZone(zone) ? static_cast<uint32_t>(rng_() % 64) : size();
    void* body = fs_->FSGET(h, n, 7, zone);
    if (body == nullptr) return fault("FSGET answered null");
    Block b{body, n, zone, g_nextId.fetch_add(1)};
    stamp(body, b.id, 0, n);
    if (global) {
      if (auto old = exchange_.swap(rng_(), b)) releaseGlobal(*old);
    } else {
      blocks_.push_back(b);
    }
  }

  void release(size_t i) {
    Block b = blocks_[i];
    blocks_[i] = blocks_.back();
    blocks_.pop_back();
    if (!stamped(b.body, b.id, b.size)) return fault("workspace block damaged");
    g_verified.fetch_add(1, std::memory_order_relaxed);
    fs_->FSRLS(h_, b.body);
  }

  void releaseGlobal(const Block& b) {
    if (!stamped(b.body, b.id, b.size)) return fault("global block damaged");
    g_verified.fetch_add(1, std::memory_order_relaxed);
    fs_->FSRLS(global_, b.body);
  }

  void resize(Block& b, QdHandle h) {
    if (qdmm::isBtreeZone(b.zone)) return;
    const uint32_t n = rng_() % 2 ? b.size / 2 : size();
    void* moved = fs_->FSRESIZE(h, b.body, n);
    if (moved == nullptr) return fault("FSRESIZE answered null");
    if (!stamped(moved, b.id, std::min(b.size, n))) return fault("resize lost contents");
    g_verified.fetch_add(1, std::memory_order_relaxed);
    stamp(moved, b.id, std::min(b.size, n), n);
    b.body = moved;
    b.size = n;
  }

  void copy(const Block& b) {
    if (qdmm::isBtreeZone(b.zone) || b.zone == 0) return;
    void* c = fs_->FSCOPY(h_, b.body, 3);
    if (c == nullptr) return fault("FSCOPY answered null");
    if (!stamped(c, b.id, b.size)) fault("copy differs");
    blocks_.push_back(Block{c, b.size, 3, b.id});
  }

  void arrayStep() {
    if (arrays_.size() < 3 || rng_() % 50 == 0) {
      void* data = ar_->ARCREATE(h_, 4, 0, rng_() % 2 ? 8 : -50, rng_() % 2 ? 3 : 4);
      if (data == nullptr) return fault("ARCREATE answered null");
      arrays_.push_back(Array{data, {}});
      return;
    }
    Array& a = arrays_[rng_() % arrays_.size()];
    const unsigned what = rng_() % 10;
    if (what < 6) {
      auto* slot = static_cast<int32_t*>(ar_->ARGROW(h_, &a.data, 1));
      *slot = static_cast<int32_t>(rng_());
      a.model.push_back(*slot);
    } else if (what < 7 && !a.model.empty()) {
      const int32_t index = static_cast<int32_t>(rng_() % a.model.size());
      auto* slot = static_cast<int32_t*>(ar_->ARINSERT(h_, &a.data, index));
      *slot = static_cast<int32_t>(rng_());
      a.model.insert(a.model.begin() + index, *slot);
    } else if (what < 9 && !a.model.empty()) {
      const int32_t index = static_cast<int32_t>(rng_() % a.model.size());
      ar_->ARDELETE(h_, &a.data, index);
      a.model.erase(a.model.begin() + index);
    } else {
      const int32_t n = static_cast<int32_t>(rng_() % (a.model.size() + 1));
      ar_->ARSHRINK(h_, &a.data, n);
      a.model.resize(a.model.size() - static_cast<size_t>(n));
    }
    if (ar_->ARCOUNT(h_, &a.data) != static_cast<int32_t>(a.model.size()) ||
        (!a.model.empty() && std::memcmp(a.data, a.model.data(), a.model.size() * 4) != 0))
      fault("array contents differ from the model");
  }

  void step() {
    const unsigned r = rng_() % 100;
    if (r < 40 || blocks_.empty()) return allocate(h_, false);
    if (r < 70) return release(rng_() % blocks_.size());
    if (r < 78) return resize(blocks_[rng_() % blocks_.size()], h_);
    if (r < 80) return copy(blocks_[rng_() % blocks_.size()]);
    if (r < 92) return arrayStep();
    if (r < 97) return allocate(global_, true);
    // Take a global block out of transit and resize it before passing it on.
    if (auto b = exchange_.swap(rng_(), std::nullopt)) {
      resize(*b, global_);
      if (auto old = exchange_.swap(rng_(), *b)) releaseGlobal(*old);
    }
  }

  qdhost::Host& host_;
  const QdFsInterface* fs_;
  const QdArInterface* ar_;
  QdHandle global_;
  Exchange& exchange_;
  std::mt19937_64 rng_;
  uint64_t ops_;
  QdHandle h_ = nullptr;
  std::vector<Block> blocks_;
  std::vector<Array> arrays_;
};

TEST(Stress, LanesOfThreadsKeepEveryStampAndGiveEverythingBack) {
  const Params p;
  qdosSetSleepScale(0);
  {
    qdhost::Host host;
    ASSERT_TRUE(host.useModule(modMain, modverQuery));
    ASSERT_TRUE(host.start(100, 40));
    std::vector<QdHandle> owners;
    for (const char* name : {"Sql Engine", "Cube Loader", "Query Cache"}) owners.push_back(host.globalHandle(host.addModule(name)));
    Exchange exchange(64);

    std::vector<std::thread> lanes;
    for (unsigned lane = 0; lane < p.threads; ++lane) {
      lanes.emplace_back([&, lane] {
        for (unsigned round = 0; round < p.rounds && g_fault.empty(); ++round) {
          // A new thread for every round; the other lanes keep working meanwhile.
          std::thread worker([&] {
            Worker(host, owners[(lane + round) % owners.size()], exchange, p.seed + lane * 1000 + round, p.ops).run();
          });
          worker.join();
        }
      });
    }
    for (std::thread& t : lanes) t.join();
    ASSERT_EQ(g_fault, "");

    for (const Block& b : exchange.drain()) {
      EXPECT_TRUE(stamped(b.body, b.id, b.size));
      host.fs()->FSRLS(owners[0], b.body);
    }
    EXPECT_EQ(qdmm::check::all(), "");
    std::printf("%u threads x %u rounds x %llu ops: %llu stamps verified\n", p.threads, p.rounds,
                static_cast<unsigned long long>(p.ops), static_cast<unsigned long long>(g_verified.load()));
    ASSERT_TRUE(host.stop(0));
  }
  EXPECT_EQ(qdosLiveChunks(), 0u);
  EXPECT_EQ(qdosLiveHeapBlocks(), 0u);
}

}  // namespace
