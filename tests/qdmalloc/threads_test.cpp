// Threads and processes: blocks released by another thread than the one
// that allocated them, threads that end while their blocks live on, and
// fork() while other threads allocate.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "preload_fixture.h"

namespace {

using qdmalloc_test::holdsStamp;
using Threads = qdmalloc_test::PreloadedTest;

// A block of n bytes stamped from seed.
void* stamped(size_t n, uint32_t seed) {
  void* p = std::malloc(n);
  if (p != nullptr) qdmalloc_test::stamp(p, n, seed);
  return p;
}
size_t sizeFor(uint32_t i) { return (i * 2654435761u) % 3000 + 1 + (i % 97 == 0 ? 300000 : 0); }

struct Handoff {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<void*, uint32_t>> blocks;
  bool done = false;
};

// Producers allocate and stamp, consumers on other threads check and
// release, so nearly every release is of another thread's block (the
// deferred path of the split global pool); a damaged stamp or a refused
// release fails the test or stops the program.
TEST_F(Threads, BlocksReleasedByOtherThreadsKeepTheirContents) {
  constexpr int kProducers = 4, kConsumers = 4;
  constexpr uint32_t kPerProducer = 20000;
  Handoff h;
  std::atomic<uint64_t> bad{0}, consumed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        std::pair<void*, uint32_t> item;
        {
          std::unique_lock lock(h.m);
          h.cv.wait(lock, [&] { return !h.blocks.empty() || h.done; });
          if (h.blocks.empty()) return;
          item = h.blocks.front();
          h.blocks.pop_front();
        }
        if (!holdsStamp(item.first, sizeFor(item.second), item.second)) bad.fetch_add(1);
        std::free(item.first);
        consumed.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (uint32_t i = 0; i < kPerProducer; ++i) {
        const uint32_t id = static_cast<uint32_t>(p) * kPerProducer + i;
        void* b = stamped(sizeFor(id), id);
        if (b == nullptr) {
          bad.fetch_add(1);
          continue;
        }
        std::lock_guard lock(h.m);
        h.blocks.emplace_back(b, id);
        h.cv.notify_one();
      }
    });
  }
  for (auto& t : producers) t.join();
  {
    std::lock_guard lock(h.m);
    h.done = true;
  }
  h.cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(consumed.load(), uint64_t{kProducers} * kPerProducer);
}

// Threads that allocate, leave some blocks behind and end, wave after wave:
// the main thread checks and releases what they left, after they are gone,
// and the waves' new threads keep being served.
TEST_F(Threads, BlocksOutliveTheThreadThatEnded) {
  constexpr int kWaves = 30, kPerWave = 8, kLeft = 50;
  std::vector<std::pair<void*, uint32_t>> left;
  std::mutex m;
  uint32_t next = 0;
  for (int w = 0; w < kWaves; ++w) {
    std::vector<std::thread> wave;
    for (int t = 0; t < kPerWave; ++t) {
      const uint32_t base = next;
      next += 1000;
      wave.emplace_back([&, base] {
        std::vector<void*> own;
        for (uint32_t i = 0; i < 500; ++i) own.push_back(stamped(sizeFor(base + i), base + i));
        for (size_t i = kLeft; i < own.size(); ++i) std::free(own[i]);
        std::lock_guard lock(m);
        for (uint32_t i = 0; i < kLeft; ++i) left.emplace_back(own[i], base + i);
      });
    }
    for (auto& t : wave) t.join();
    for (auto& [p, id] : left) {
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(holdsStamp(p, sizeFor(id), id));
      std::free(p);
    }
    left.clear();
  }
}

// fork() while other threads allocate and release: each child allocates,
// checks and releases a few thousand blocks and exits 0. A lock inherited
// held would hang the child; its alarm turns that into a failure.
TEST_F(Threads, ForkWhileThreadsAllocate) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 6; ++t) {
    busy.emplace_back([&, t] {
      std::vector<void*> held(64, nullptr);
      for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        void*& slot = held[i % held.size()];
        std::free(slot);
        slot = std::malloc(sizeFor(i + static_cast<uint32_t>(t) * 7919));
      }
      for (void* p : held) std::free(p);
    });
  }
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(30);
      int failures = 0;
      std::vector<void*> blocks;
      for (uint32_t i = 0; i < 3000; ++i) blocks.push_back(stamped(sizeFor(i), i));
      for (uint32_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i] == nullptr || !holdsStamp(blocks[i], sizeFor(i), i)) ++failures;
        std::free(blocks[i]);
      }
      // A thread of the child's own, too.
      std::thread([&] { std::free(std::malloc(1000)); }).join();
      _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": status " << status;
  }
  stop = true;
  for (auto& t : busy) t.join();
}

}  // namespace
