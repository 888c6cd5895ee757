// Server-like stress after the description of mimalloc-bench's mstress:
// threads keep sets of live blocks whose sizes follow a power law (half
// of 16 to 31 bytes, a quarter of 32 to 63, and so on up to 2 MiB), and in
// each step allocate, free, reallocate or pass on a random one. Passing
// swaps a block with a slot of a table all threads share, so blocks move
// between threads and are freed by whoever ends up with them. The work
// runs in rounds of fresh threads; a thread leaves its set to the next
// round's thread of its index, so some blocks live for many rounds.
//
//   mt_mstress THREADS SCALE
//
// 10 rounds of THREADS threads, each doing 100,000 x SCALE steps. Fixed
// work: prints one line with the wall time. Blocks carry their size in
// their first word, for whichever thread frees them.
#include <atomic>
#include <bit>
#include <cinttypes>
#include <thread>
#include <vector>

#include "common.h"

namespace {

constexpr const char* kName = "mstress";
constexpr unsigned kRounds = 10;
constexpr std::uint32_t kLocalSlots = 1000;   // live blocks a thread index keeps, at most
constexpr std::uint32_t kSharedPerThread = 64;  // slots of the shared table, per thread
constexpr unsigned kLargestClass = 16;        // sizes up to 32 << 16 = 2 MiB

// A size from the power law: class k (16 << k to 32 << k bytes) with
// probability 2^-(k+1), the largest class taking the remainder.
std::size_t draw_size(mt::Rng& rng) {
  unsigned k = static_cast<unsigned>(std::countr_zero(rng.next() | (std::uint64_t{1} << kLargestClass)));
  std::uint32_t lo = 16u << k;
  return lo + rng.below(lo);
}

// Block layout: the size in the first 8 bytes, a stamp over the rest.
void* make(std::size_t size) {
  auto* p = static_cast<unsigned char*>(mt::must_malloc(kName, size));
  std::memcpy(p, &size, 8);
  mt::stamp(p + 8, size - 8);
  return p;
}

std::size_t size_of(const void* p) {
  std::size_t size;
  std::memcpy(&size, p, 8);
  if (size < 16 || size >= (std::size_t{64} << kLargestClass)) mt::fail(mt::kDamaged, kName, "a block lost its size word");
  return size;
}

void check(const void* p) {
  if (!mt::intact(static_cast<const unsigned char*>(p) + 8, size_of(p) - 8))
    mt::fail(mt::kDamaged, kName, "a block lost its stamp");
}

void release(void* p) {
  check(p);
  std::free(p);
}

// Reallocates to a size drawn anew. The first min(old, new) bytes must
// come along: the size word and the head stamp always, the tail stamp too
// when the block grew. Then the block is stamped for its new place and size.
void* resize(void* p, mt::Rng& rng) {
  std::size_t old_size = size_of(p);
  check(p);
  unsigned char before[16];
  std::memcpy(before, p, 16);
  std::uint64_t old_tail;
  std::memcpy(&old_tail, static_cast<unsigned char*>(p) + old_size - 8, 8);
  std::size_t new_size = draw_size(rng);
  auto* q = static_cast<unsigned char*>(std::realloc(p, new_size));
  if (q == nullptr) mt::fail(mt::kNoResource, kName, "realloc returned null");
  bool kept = std::memcmp(q, before, 16) == 0;
  if (kept && new_size >= old_size) kept = std::memcmp(q + old_size - 8, &old_tail, 8) == 0;
  if (!kept) mt::fail(mt::kDamaged, kName, "realloc lost the block's contents");
  std::memcpy(q, &new_size, 8);
  mt::stamp(q + 8, new_size - 8);
  return q;
}

struct alignas(64) Set {
  std::vector<void*> slots = std::vector<void*>(kLocalSlots, nullptr);
};

// table: the slots all threads pass blocks through, each a block or null.
void run(Set& set, std::vector<std::atomic<void*>>& table, unsigned index, unsigned round, std::uint64_t steps) {
  mt::Rng rng(std::uint64_t{round} << 32 | index);
  auto table_size = static_cast<std::uint32_t>(table.size());
  for (std::uint64_t i = 0; i < steps; ++i) {
    void*& slot = set.slots[rng.below(kLocalSlots)];
    std::uint32_t action = rng.below(100);
    if (action < 40) {  // replace: free what is there, allocate anew
      if (slot != nullptr) release(slot);
      slot = make(draw_size(rng));
    } else if (action < 65) {  // free
      if (slot != nullptr) release(slot);
      slot = nullptr;
    } else if (action < 80) {  // reallocate
      slot = slot != nullptr ? resize(slot, rng) : make(draw_size(rng));
    } else if (action < 95) {  // pass on: swap with a shared slot
      void* got = table[rng.below(table_size)].exchange(slot, std::memory_order_acq_rel);
      if (got != nullptr) check(got);
      slot = got;
    } else if (slot != nullptr) {  // read: the block must still be whole
      check(slot);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  mt::Args args = mt::parse_args(argc, argv, "SCALE: steps per thread and round, in units of 100,000");
  auto steps = static_cast<std::uint64_t>(args.scale * 100'000);
  if (steps == 0) steps = 1;
  std::vector<std::atomic<void*>> table(std::size_t{kSharedPerThread} * args.threads);
  for (std::atomic<void*>& s : table) s.store(nullptr, std::memory_order_relaxed);
  std::vector<Set> sets(args.threads);

  mt::Clock::time_point start = mt::Clock::now();
  for (unsigned round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < args.threads; ++t) threads.emplace_back(run, std::ref(sets[t]), std::ref(table), t, round, steps);
    for (std::thread& t : threads) t.join();
  }
  // What is left is freed here, by yet another thread, inside the timing:
  // the teardown is part of a server's work too.
  std::uint64_t live = 0;
  for (Set& s : sets) {
    for (void* p : s.slots)
      if (p != nullptr) release(p), ++live;
  }
  for (std::atomic<void*>& s : table)
    if (void* p = s.load(std::memory_order_relaxed)) release(p), ++live;
  mt::Clock::time_point end = mt::Clock::now();

  std::printf("%s threads=%u rounds=%u steps=%" PRIu64 " left_live=%" PRIu64 " seconds=%.3f\n", kName, args.threads,
              kRounds, std::uint64_t{kRounds} * args.threads * steps, live, mt::seconds_between(start, end));
  return 0;
}
