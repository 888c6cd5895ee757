// A loop per thread after the description of glibc's multi-threaded malloc
// benchmark: every thread keeps a working set of 1024 blocks and, for a
// fixed time, frees the block of a random slot and allocates a new one in
// its place. Sizes run from 8 bytes to 32 KiB with a density falling as
// 1/size (as many blocks of 8 to 64 bytes as of 4 to 32 KiB). Slots and
// sizes come from tables filled before the clock starts, so the loop spends
// its time in malloc and free rather than in the generator. No block leaves
// its thread: this measures the allocators' thread-local paths.
//
//   mt_glibc_thread THREADS SECONDS
//
// Prints one line: iterations (one free and one malloc each) per second
// per thread, the mean over the threads, and in all.
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <thread>
#include <vector>

#include "common.h"

namespace {

constexpr const char* kName = "glibc-thread";
constexpr std::uint32_t kWorkingSet = 1024;
constexpr std::uint32_t kMinSize = 8;
constexpr std::uint32_t kMaxSize = 32 * 1024;
constexpr std::uint32_t kSizes = 8000;       // drawn sizes, used in turn
constexpr std::uint32_t kIndexes = 1 << 16;  // drawn slots, used in turn (a power of two)

std::atomic<bool> go{false}, stop{false};
// Threads ready to start; main releases them through go once all are.
std::atomic<unsigned> ready{0};

struct alignas(64) Worker {
  std::uint64_t iterations = 0;
};

void work(unsigned index, const std::vector<std::uint32_t>& sizes, Worker& out) {
  mt::Rng rng(900 + index);
  std::vector<std::uint32_t> slots(kIndexes);
  for (std::uint32_t& s : slots) s = rng.below(kWorkingSet);
  void* block[kWorkingSet];
  std::uint32_t size[kWorkingSet];
  // Each thread starts at its own place in the shared table of sizes.
  std::uint32_t next_size = rng.below(kSizes);
  for (std::uint32_t i = 0; i < kWorkingSet; ++i) {
    size[i] = sizes[next_size];
    next_size = next_size + 1 == kSizes ? 0 : next_size + 1;
    block[i] = mt::must_malloc(kName, size[i]);
    mt::stamp(block[i], size[i]);
  }

  ready.fetch_add(1, std::memory_order_release);
  ready.notify_one();
  go.wait(false, std::memory_order_acquire);
  std::uint64_t n = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    std::uint32_t k = slots[n & (kIndexes - 1)];
    mt::check_and_free(kName, block[k], size[k]);
    size[k] = sizes[next_size];
    next_size = next_size + 1 == kSizes ? 0 : next_size + 1;
    block[k] = mt::must_malloc(kName, size[k]);
    mt::stamp(block[k], size[k]);
    ++n;
  }
  out.iterations = n;
  for (std::uint32_t i = 0; i < kWorkingSet; ++i) mt::check_and_free(kName, block[i], size[i]);
}

}  // namespace

int main(int argc, char** argv) {
  mt::Args args = mt::parse_args(argc, argv, "SCALE: seconds of wall time to run for");
  // Log-uniform over [8, 32768]: a density proportional to 1/size.
  std::vector<std::uint32_t> sizes(kSizes);
  mt::Rng rng(88);
  const double span = std::log(static_cast<double>(kMaxSize) / kMinSize);
  for (std::uint32_t& s : sizes) {
    s = static_cast<std::uint32_t>(kMinSize * std::exp(span * rng.unit()));
    if (s > kMaxSize) s = kMaxSize;
  }

  std::vector<Worker> workers(args.threads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < args.threads; ++t) threads.emplace_back(work, t, std::cref(sizes), std::ref(workers[t]));
  // The threads fill their working sets, then wait here; the time counts
  // from the release.
  for (unsigned r = ready.load(std::memory_order_acquire); r < args.threads; r = ready.load(std::memory_order_acquire))
    ready.wait(r, std::memory_order_acquire);
  mt::Clock::time_point start = mt::Clock::now();
  go.store(true, std::memory_order_release);
  go.notify_all();
  std::this_thread::sleep_for(std::chrono::duration<double>(args.scale));
  stop.store(true, std::memory_order_relaxed);
  mt::Clock::time_point end = mt::Clock::now();
  for (std::thread& t : threads) t.join();

  std::uint64_t total = 0;
  for (const Worker& w : workers) total += w.iterations;
  double seconds = mt::seconds_between(start, end);
  double all = static_cast<double>(total) / seconds;
  std::printf("%s threads=%u seconds=%.3f iterations=%" PRIu64 " iterations_per_s_per_thread=%.0f iterations_per_s=%.0f\n",
              kName, args.threads, seconds, total, all / args.threads, all);
  return 0;
}
