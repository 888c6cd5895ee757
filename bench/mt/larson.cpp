// A server's allocation pattern after Larson and Krishnan: every worker owns
// an array of slots, each holding a block of 10 to 500 bytes, and in each
// round frees the block of a random slot and puts a new block of a random
// size in its place. After a fixed number of rounds the worker starts a
// successor, hands it the array and ends, so most blocks are freed by a
// thread other than the one that allocated them, and by then that thread
// is gone. The main thread allocates the first blocks and frees the last.
//
//   mt_larson THREADS SECONDS
//
// Runs THREADS chains of workers for SECONDS of wall time and prints one
// line; ops counts a malloc and a free each.
#include <pthread.h>

#include <atomic>
#include <cinttypes>
#include <thread>
#include <vector>

#include "common.h"

namespace {

constexpr const char* kName = "larson";
constexpr std::uint32_t kMinSize = 10;
constexpr std::uint32_t kMaxSize = 500;
constexpr std::uint32_t kSlots = 1000;              // per chain
constexpr std::uint32_t kRoundsPerWorker = 10'000;  // replacements before the hand-off

struct Slot {
  void* block;
  std::uint32_t size;
};

// One chain of workers, one after the other. Each on its own cache lines:
// the counters are written on every round.
struct alignas(64) Chain {
  std::vector<Slot> slots;
  mt::Rng rng{0};
  std::uint64_t ops = 0;
  std::uint64_t workers = 0;
  // The worker that handed the chain on; its successor joins it, so every
  // thread is joined and a worker has ended before the next one frees.
  pthread_t previous{};
  bool has_previous = false;
  // Set by the last worker when the time is up; main joins last.
  pthread_t last{};
  std::atomic<bool> done{false};
};

std::atomic<bool> stop{false};

void* work(void* arg) {
  Chain& c = *static_cast<Chain*>(arg);
  if (c.has_previous && pthread_join(c.previous, nullptr) != 0) mt::fail(mt::kNoResource, kName, "pthread_join failed");
  for (std::uint32_t r = 0; r < kRoundsPerWorker && !stop.load(std::memory_order_relaxed); ++r) {
    Slot& s = c.slots[c.rng.below(kSlots)];
    mt::check_and_free(kName, s.block, s.size);
    s.size = c.rng.in(kMinSize, kMaxSize);
    s.block = mt::must_malloc(kName, s.size);
    mt::stamp(s.block, s.size);
    c.ops += 2;
  }
  ++c.workers;
  if (stop.load(std::memory_order_relaxed)) {
    c.last = pthread_self();
    c.done.store(true, std::memory_order_release);
    c.done.notify_one();
    return nullptr;
  }
  // The successor may start before this thread returns: nothing of the
  // chain is touched after pthread_create.
  c.previous = pthread_self();
  c.has_previous = true;
  pthread_t next;
  if (pthread_create(&next, nullptr, work, &c) != 0) mt::fail(mt::kNoResource, kName, "pthread_create failed");
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  mt::Args args = mt::parse_args(argc, argv, "SCALE: seconds of wall time to run for");
  std::vector<Chain> chains(args.threads);
  for (unsigned t = 0; t < args.threads; ++t) {
    Chain& c = chains[t];
    c.rng = mt::Rng(4141 + t);
    c.slots.resize(kSlots);
    for (Slot& s : c.slots) {
      s.size = c.rng.in(kMinSize, kMaxSize);
      s.block = mt::must_malloc(kName, s.size);
      mt::stamp(s.block, s.size);
    }
  }

  mt::Clock::time_point start = mt::Clock::now();
  for (Chain& c : chains) {
    pthread_t first;
    if (pthread_create(&first, nullptr, work, &c) != 0) mt::fail(mt::kNoResource, kName, "pthread_create failed");
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(args.scale));
  stop.store(true, std::memory_order_relaxed);
  for (Chain& c : chains) c.done.wait(false, std::memory_order_acquire);
  mt::Clock::time_point end = mt::Clock::now();

  std::uint64_t ops = 0, workers = 0;
  for (Chain& c : chains) {
    if (pthread_join(c.last, nullptr) != 0) mt::fail(mt::kNoResource, kName, "pthread_join failed");
    ops += c.ops;
    workers += c.workers;
    for (Slot& s : c.slots) mt::check_and_free(kName, s.block, s.size);
  }
  double seconds = mt::seconds_between(start, end);
  std::printf("%s threads=%u seconds=%.3f ops=%" PRIu64 " workers=%" PRIu64 " ops_per_s=%.0f\n", kName,
              args.threads, seconds, ops, workers, static_cast<double>(ops) / seconds);
  return 0;
}
