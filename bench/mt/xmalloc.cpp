// Producers and consumers after Lever and Boreham's xmalloc test: half the
// threads allocate small blocks (8 to 256 bytes) and pass them on in
// batches through one shared queue; the other half take the batches and
// free every block, so every free is of a block another thread allocated
// and still has in its cache. The batch itself is a malloc'ed block too.
//
//   mt_xmalloc THREADS SECONDS
//
// THREADS / 2 producers (at least one) and the rest consumers (at least
// one), for SECONDS of wall time; then the queue is drained. Prints one
// line; ops counts a malloc and a free per block. Every block allocated
// must have been freed, checked, by the end.
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common.h"

namespace {

constexpr const char* kName = "xmalloc";
constexpr std::uint32_t kMinSize = 8;
constexpr std::uint32_t kMaxSize = 256;
constexpr std::uint32_t kBatch = 64;           // blocks per hand-over
constexpr std::size_t kQueueBatches = 256;     // producers wait when this many are queued

struct Batch {
  void* blocks[kBatch];
  std::uint32_t sizes[kBatch];
};

// A bounded ring of batches under one lock; a null batch tells a consumer
// to stop. Fixed storage: the queue allocates nothing itself.
class Queue {
 public:
  void push(Batch* b) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [this] { return count_ < kQueueBatches; });
    ring_[(head_ + count_) % kQueueBatches] = b;
    ++count_;
    not_empty_.notify_one();
  }
  Batch* pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [this] { return count_ > 0; });
    Batch* b = ring_[head_];
    head_ = (head_ + 1) % kQueueBatches;
    --count_;
    not_full_.notify_one();
    return b;
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  Batch* ring_[kQueueBatches] = {};
  std::size_t head_ = 0, count_ = 0;
};

std::atomic<bool> stop{false};

struct alignas(64) Tally {
  std::uint64_t blocks = 0;
};

void produce(Queue& q, unsigned index, Tally& made) {
  mt::Rng rng(7000 + index);
  while (!stop.load(std::memory_order_relaxed)) {
    Batch* b = static_cast<Batch*>(mt::must_malloc(kName, sizeof(Batch)));
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      b->sizes[i] = rng.in(kMinSize, kMaxSize);
      b->blocks[i] = mt::must_malloc(kName, b->sizes[i]);
      mt::stamp(b->blocks[i], b->sizes[i]);
    }
    q.push(b);
    made.blocks += kBatch;
  }
}

void consume(Queue& q, Tally& freed) {
  while (Batch* b = q.pop()) {
    for (std::uint32_t i = 0; i < kBatch; ++i) mt::check_and_free(kName, b->blocks[i], b->sizes[i]);
    std::free(b);
    freed.blocks += kBatch;
  }
}

}  // namespace

int main(int argc, char** argv) {
  mt::Args args = mt::parse_args(argc, argv, "SCALE: seconds of wall time to produce for");
  unsigned producers = args.threads / 2 > 0 ? args.threads / 2 : 1;
  unsigned consumers = args.threads > producers ? args.threads - producers : 1;
  Queue queue;
  std::vector<Tally> made(producers), freed(consumers);

  mt::Clock::time_point start = mt::Clock::now();
  std::vector<std::thread> producing, consuming;
  for (unsigned c = 0; c < consumers; ++c) consuming.emplace_back(consume, std::ref(queue), std::ref(freed[c]));
  for (unsigned p = 0; p < producers; ++p) producing.emplace_back(produce, std::ref(queue), p, std::ref(made[p]));
  std::this_thread::sleep_for(std::chrono::duration<double>(args.scale));
  stop.store(true, std::memory_order_relaxed);
  for (std::thread& t : producing) t.join();
  for (unsigned c = 0; c < consumers; ++c) queue.push(nullptr);
  for (std::thread& t : consuming) t.join();
  mt::Clock::time_point end = mt::Clock::now();

  std::uint64_t allocated = 0, released = 0;
  for (const Tally& t : made) allocated += t.blocks;
  for (const Tally& t : freed) released += t.blocks;
  if (allocated != released) mt::fail(mt::kDamaged, kName, "the consumers freed a different number of blocks than were made");
  double seconds = mt::seconds_between(start, end);
  std::printf("%s threads=%u producers=%u consumers=%u seconds=%.3f blocks=%" PRIu64 " ops_per_s=%.0f\n", kName,
              args.threads, producers, consumers, seconds, allocated, 2.0 * static_cast<double>(allocated) / seconds);
  return 0;
}
