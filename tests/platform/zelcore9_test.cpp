// zelcore9: mutual exclusion, the read/write lock's sharing and exclusion,
// and per-thread keys. No case asserts a timing; every wait is bounded so a
// broken lock fails the case instead of hanging it.
#include "zelcore9/zelcore9.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;

class Zelcore9 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ctx, nullptr); }
  void TearDown() override { EXPECT_EQ(sltster(ctx), 0); }
  SltsContext* ctx = sltsini();
};

template <typename F>
void RunThreads(int n, F body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) threads.emplace_back(body, t);
  for (auto& th : threads) th.join();
}

using Clock = std::chrono::steady_clock;

// Spins until pred() holds or the deadline passes; returns pred().
template <typename P>
bool WaitUntil(P pred, Clock::time_point deadline) {
  while (!pred() && Clock::now() < deadline) std::this_thread::yield();
  return pred();
}
template <typename P>
bool WaitFor(P pred, Clock::duration bound = 10s) {
  return WaitUntil(pred, Clock::now() + bound);
}

// While the caller holds a lock, a thread that asks for it (take, then give
// it back) must stay out; once the caller lets go (release) it gets in.
template <class Take, class Give, class Release>
void ExpectHeldOutUntilReleased(Take take, Give give, Release release) {
  std::atomic<bool> started{false}, entered{false};
  std::thread other([&] {
    started = true;
    take();
    entered = true;
    give();
  });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  // Give a broken lock the chance to let the thread in; a correct one never does.
  EXPECT_FALSE(WaitFor([&] { return entered.load(); }, 50ms));
  release();
  other.join();
  EXPECT_TRUE(entered.load());
}

TEST_F(Zelcore9, MutexMakesAPlainCounterExact) {
  constexpr int kEach = 20000;
  sltsmx mutex;
  ASSERT_EQ(sltsmxi(ctx, &mutex), 0);
  long counter = 0;  // deliberately not atomic: only the mutex protects it
  RunThreads(kThreads, [&](int) {
    for (int i = 0; i < kEach; ++i) {
      sltsmna(ctx, &mutex);
      const long seen = counter;
      if (i % 64 == 0) std::this_thread::yield();  // widen the window a broken lock would expose
      counter = seen + 1;
      sltsmnr(ctx, &mutex);
    }
  });
  EXPECT_EQ(counter, long{kThreads} * kEach);
  EXPECT_EQ(sltsmxd(ctx, &mutex), 0);
}

// Twice as many threads as the tests' cores, each taking the mutex back to
// back with a critical section of a few instructions: holders are preempted
// with waiters spinning and asleep behind them, so every path of the lock
// (the free take, the watch, the sleep and the wake) runs many times. Any
// overlap of two holders shows in the word that counts them, and a lost
// update in the plain counter.
TEST_F(Zelcore9, MutexExcludesUnderHeavyContention) {
  constexpr int kContenders = 16;
  constexpr int kEach = 20000;
  sltsmx mutex;
  ASSERT_EQ(sltsmxi(ctx, &mutex), 0);
  long counter = 0;  // only the mutex protects it
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::barrier start(kContenders);
  RunThreads(kContenders, [&](int) {
    start.arrive_and_wait();
    for (int i = 0; i < kEach; ++i) {
      sltsmna(ctx, &mutex);
      if (holders.fetch_add(1, std::memory_order_relaxed) != 0) overlaps.fetch_add(1, std::memory_order_relaxed);
      ++counter;
      holders.fetch_sub(1, std::memory_order_relaxed);
      sltsmnr(ctx, &mutex);
    }
  });
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long{kContenders} * kEach);
  EXPECT_EQ(sltsmxd(ctx, &mutex), 0) << "free again";
}

// A mutex taken while the process has a single thread (the path without
// locked instructions) still excludes the first thread started while it is
// held, and that thread gets it once it is released.
TEST_F(Zelcore9, AMutexTakenBeforeTheFirstThreadStartsExcludesIt) {
  sltsmx mutex;
  ASSERT_EQ(sltsmxi(ctx, &mutex), 0);
  sltsmna(ctx, &mutex);
  const auto take = [&] { sltsmna(ctx, &mutex); };
  const auto give = [&] { sltsmnr(ctx, &mutex); };
  ExpectHeldOutUntilReleased(take, give, give);
  EXPECT_EQ(sltsmxd(ctx, &mutex), 0);
}

class Zelcore9Rw : public Zelcore9 {
 protected:
  void SetUp() override {
    Zelcore9::SetUp();
    ASSERT_EQ(SltsPrInit(ctx, &lock), 0);
  }
  void TearDown() override {
    EXPECT_EQ(SltsPrDestroy(ctx, &lock), 0);
    Zelcore9::TearDown();
  }
  sltsrw lock;
};

TEST_F(Zelcore9Rw, ReadersHoldTheLockTogether) {
  constexpr int kReaders = 4;
  std::atomic<int> inside{0};
  std::atomic<int> sawAll{0};
  const auto deadline = Clock::now() + 10s;  // one bound for all, so a failure costs 10 s at most
  RunThreads(kReaders, [&](int) {
    SltsPrRead(ctx, &lock);
    inside.fetch_add(1);
    // Every reader stays inside until all are: only possible if they share it.
    if (WaitUntil([&] { return inside.load() == kReaders; }, deadline)) sawAll.fetch_add(1);
    SltsPrUnlock(ctx, &lock);
  });
  EXPECT_EQ(sawAll.load(), kReaders);
}

TEST_F(Zelcore9Rw, AWriterExcludesReadersAndWriters) {
  constexpr int kRounds = 3000;
  std::atomic<int> readers{0}, writers{0}, violations{0};
  RunThreads(kThreads, [&](int t) {
    const bool writer = t % 3 == 0;  // 3 writers, 5 readers
    for (int i = 0; i < kRounds; ++i) {
      if (writer) {
        SltsPrWrite(ctx, &lock);
        if (writers.fetch_add(1) != 0 || readers.load() != 0) violations.fetch_add(1);
        std::this_thread::yield();
        if (readers.load() != 0) violations.fetch_add(1);
        writers.fetch_sub(1);
      } else {
        SltsPrRead(ctx, &lock);
        readers.fetch_add(1);
        if (writers.load() != 0) violations.fetch_add(1);
        std::this_thread::yield();
        if (writers.load() != 0) violations.fetch_add(1);
        readers.fetch_sub(1);
      }
      SltsPrUnlock(ctx, &lock);
    }
  });
  EXPECT_EQ(violations.load(), 0);
}

TEST_F(Zelcore9Rw, AReaderWaitsUntilTheWriterReleases) {
  SltsPrWrite(ctx, &lock);
  const auto unlock = [&] { SltsPrUnlock(ctx, &lock); };
  ExpectHeldOutUntilReleased([&] { SltsPrRead(ctx, &lock); }, unlock, unlock);
}

TEST_F(Zelcore9, KeyValuesArePerThreadAndZeroWhereNoneWasStored) {
  sltsky key{}, other{};
  ASSERT_EQ(sltskyc(ctx, &key, nullptr), 0);
  ASSERT_EQ(sltskyc(ctx, &other, nullptr), 0);
  int mainValue = 0;
  void* got = &got;  // overwritten by every successful read
  ASSERT_EQ(sltskyg(ctx, &key, &got), 0);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(sltskys(ctx, &key, &mainValue), 0);

  struct Seen {
    int32_t firstRc = 99, lastRc = 99, otherRc = 99;
    void* first = &first;
    void* last = nullptr;
    void* other = &other;
  };
  std::vector<int> values(kThreads);
  std::vector<Seen> seen(kThreads);
  std::barrier allStored(kThreads);
  RunThreads(kThreads, [&](int t) {
    Seen& s = seen[t];
    s.firstRc = sltskyg(ctx, &key, &s.first);
    sltskys(ctx, &key, &values[t]);
    allStored.arrive_and_wait();  // every thread has stored before any reads back
    s.lastRc = sltskyg(ctx, &key, &s.last);
    s.otherRc = sltskyg(ctx, &other, &s.other);
  });
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t].firstRc, 0);
    EXPECT_EQ(seen[t].first, nullptr) << "thread " << t << " sees no other thread's value";
    EXPECT_EQ(seen[t].lastRc, 0);
    EXPECT_EQ(seen[t].last, &values[t]) << "thread " << t;
    EXPECT_EQ(seen[t].otherRc, 0);
    EXPECT_EQ(seen[t].other, nullptr) << "keys are independent";
  }
  ASSERT_EQ(sltskyg(ctx, &key, &got), 0);
  EXPECT_EQ(got, &mainValue);
}

TEST_F(Zelcore9, AKeyNeverCreatedFails) {
  sltsky key{};
  void* got = nullptr;
  EXPECT_LT(sltskyg(ctx, &key, &got), 0);
  EXPECT_LT(sltskys(ctx, &key, &got), 0);
}

// A deleted key reads as never created: reads, stores and a second delete
// fail, until the key is created again, with no value for any thread.
TEST_F(Zelcore9, ADeletedKeyFailsUntilItIsCreatedAgain) {
  sltsky key{};
  ASSERT_EQ(sltskyc(ctx, &key, nullptr), 0);
  int value = 0;
  ASSERT_EQ(sltskys(ctx, &key, &value), 0);
  ASSERT_EQ(sltskyd(ctx, &key), 0);
  void* got = &got;
  EXPECT_LT(sltskyg(ctx, &key, &got), 0);
  EXPECT_LT(sltskys(ctx, &key, &value), 0);
  EXPECT_LT(sltskyd(ctx, &key), 0);
  ASSERT_EQ(sltskyc(ctx, &key, nullptr), 0);
  ASSERT_EQ(sltskyg(ctx, &key, &got), 0);
  EXPECT_EQ(got, nullptr) << "the value stored before the delete is gone";
  EXPECT_EQ(sltskyd(ctx, &key), 0);
}

// Key destructor calls: the value and the thread that ran each.
struct DestructorCall {
  void* value;
  std::thread::id thread;
  bool operator==(const DestructorCall&) const = default;
};
std::mutex g_callsMutex;
std::vector<DestructorCall> g_calls;
void recordCall(void* value) {
  std::lock_guard lock(g_callsMutex);
  g_calls.push_back({value, std::this_thread::get_id()});
}

// What a thread stores in a key with a destructor, in order.
struct StoreCase {
  const char* what;
  std::vector<int> stores;  // indexes into the values, -1 for 0
  int last;                 // the value the destructor gets, -1 for no call
};

// A key's destructor runs in each ending thread whose value is not 0, once,
// with the last value that thread stored; a thread that stored nothing or
// stored 0 last gets no call.
TEST_F(Zelcore9, AKeyDestructorRunsAtThreadExitWithTheThreadsValueOnly) {
  const StoreCase cases[] = {
      {"one value", {0}, 0},
      {"nothing stored", {}, -1},
      {"a value, then 0", {1, -1}, -1},
      {"two values", {2, 3}, 3},
      {"0, then a value", {-1, 4}, 4},
  };
  int values[5] = {};
  sltsky key{};
  ASSERT_EQ(sltskyc(ctx, &key, recordCall), 0);
  g_calls.clear();
  std::vector<DestructorCall> expected;
  for (const StoreCase& c : cases) {
    std::thread::id id;
    std::thread t([&] {
      id = std::this_thread::get_id();
      for (int i : c.stores) sltskys(ctx, &key, i < 0 ? nullptr : &values[i]);
    });
    t.join();
    if (c.last >= 0) expected.push_back({&values[c.last], id});
    std::lock_guard lock(g_callsMutex);
    EXPECT_EQ(g_calls, expected) << c.what;
  }
  EXPECT_EQ(sltskyd(ctx, &key), 0);
}

// A thread that ends after its key was deleted gets no destructor call.
TEST_F(Zelcore9, ADeletedKeysDestructorDoesNotRun) {
  sltsky key{};
  ASSERT_EQ(sltskyc(ctx, &key, recordCall), 0);
  g_calls.clear();
  int value = 0;
  std::atomic<bool> stored{false}, deleted{false};
  std::thread t([&] {
    sltskys(ctx, &key, &value);
    stored = true;
    WaitFor([&] { return deleted.load(); });
  });
  ASSERT_TRUE(WaitFor([&] { return stored.load(); }));
  EXPECT_EQ(sltskyd(ctx, &key), 0);
  deleted = true;
  t.join();
  std::lock_guard lock(g_callsMutex);
  EXPECT_TRUE(g_calls.empty());
}

// When the system has no key left to give, the create fails and leaves
// the storage reading as never created, whatever it held before (here a
// copy of a live key).
TEST_F(Zelcore9, AFailedCreateLeavesTheKeyReadingAsNeverCreated) {
  std::vector<sltsky> keys;
  keys.reserve(4096);
  sltsky failed{};
  for (int i = 0; i < 4096; ++i) {
    keys.push_back({});
    if (sltskyc(ctx, &keys.back(), nullptr) < 0) {
      keys.pop_back();
      ASSERT_FALSE(keys.empty());
      failed = keys.front();  // stale storage that names a live key
      ASSERT_LT(sltskyc(ctx, &failed, nullptr), 0);
      break;
    }
  }
  ASSERT_FALSE(keys.empty());
  int value = 0;
  void* got = nullptr;
  ASSERT_EQ(sltskys(ctx, &keys.front(), &value), 0);
  EXPECT_LT(sltskyg(ctx, &failed, &got), 0);
  EXPECT_LT(sltskys(ctx, &failed, &value), 0);
  for (sltsky& k : keys) EXPECT_EQ(sltskyd(ctx, &k), 0);
}

}  // namespace
