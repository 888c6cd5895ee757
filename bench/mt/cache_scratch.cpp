// Passive false sharing after the description of Hoard's cache-scratch:
// the main thread allocates one 8-byte object per thread, one after the
// other, so that an allocator packing them densely puts several in one
// cache line, and hands one to each thread. Each thread frees its object,
// then again and again allocates an object of the same size, writes every
// byte of it many times and frees it. An allocator that gives a thread back
// the block it freed, which shares its line with other threads' blocks, has
// the threads fight over that line on every write; one that keeps each
// thread's blocks on lines of their own has them run independently.
//
//   mt_cache_scratch THREADS SCALE
//
// 1,000 x SCALE objects per thread, each written 10,000 times. Fixed work:
// prints one line with the wall time of the threads' part, and how many
// threads' first objects shared a 64-byte line with another thread's.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <thread>
#include <vector>

#include "common.h"

namespace {

constexpr const char* kName = "cache-scratch";
constexpr std::size_t kObjectSize = 8;
constexpr unsigned kWrites = 10'000;  // passes over each object's bytes
constexpr std::uintptr_t kLine = 64;

std::atomic<bool> go{false};
// Threads ready to start; main releases them through go once all are.
std::atomic<unsigned> ready{0};

struct alignas(64) Worker {
  void* handed = nullptr;     // the main thread's object, freed first
  std::uintptr_t first = 0;   // the address of the thread's first object
};

void work(Worker& w, std::uint64_t objects) {
  ready.fetch_add(1, std::memory_order_release);
  ready.notify_one();
  go.wait(false, std::memory_order_acquire);
  mt::check_and_free(kName, w.handed, kObjectSize);
  for (std::uint64_t i = 0; i < objects; ++i) {
    auto* o = static_cast<volatile unsigned char*>(mt::must_malloc(kName, kObjectSize));
    if (i == 0) w.first = reinterpret_cast<std::uintptr_t>(o);
    for (std::size_t b = 0; b < kObjectSize; ++b) o[b] = static_cast<unsigned char>(b);
    for (unsigned r = 0; r < kWrites; ++r)
      for (std::size_t b = 0; b < kObjectSize; ++b) o[b] = static_cast<unsigned char>(o[b] + 1);
    for (std::size_t b = 0; b < kObjectSize; ++b)
      if (o[b] != static_cast<unsigned char>(b + kWrites))
        mt::fail(mt::kDamaged, kName, "an object's bytes were changed by someone else");
    std::free(const_cast<unsigned char*>(o));
  }
}

}  // namespace

int main(int argc, char** argv) {
  mt::Args args = mt::parse_args(argc, argv, "SCALE: objects per thread, in units of 1,000");
  auto objects = static_cast<std::uint64_t>(args.scale * 1000);
  if (objects == 0) objects = 1;
  std::vector<Worker> workers(args.threads);
  for (Worker& w : workers) {
    w.handed = mt::must_malloc(kName, kObjectSize);
    mt::stamp(w.handed, kObjectSize);
  }
  std::vector<std::thread> threads;
  for (Worker& w : workers) threads.emplace_back(work, std::ref(w), objects);
  for (unsigned r = ready.load(std::memory_order_acquire); r < args.threads; r = ready.load(std::memory_order_acquire))
    ready.wait(r, std::memory_order_acquire);
  mt::Clock::time_point start = mt::Clock::now();
  go.store(true, std::memory_order_release);
  go.notify_all();
  for (std::thread& t : threads) t.join();
  mt::Clock::time_point end = mt::Clock::now();

  std::vector<std::uintptr_t> lines;
  for (const Worker& w : workers) lines.push_back(w.first / kLine);
  std::sort(lines.begin(), lines.end());
  unsigned sharing = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if ((i > 0 && lines[i - 1] == lines[i]) || (i + 1 < lines.size() && lines[i + 1] == lines[i])) ++sharing;
  std::printf("%s threads=%u objects=%" PRIu64 " writes=%u seconds=%.3f threads_sharing_a_line=%u\n", kName,
              args.threads, objects, kWrites, mt::seconds_between(start, end), sharing);
  return 0;
}
