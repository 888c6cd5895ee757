// Blocks allocated by one thread and released or resized by another while
// both keep allocating. A block's sub-pool is the one whose chunk holds it,
// whoever touches it: a resize in place leaves it there, a move puts the new
// block in the sub-pool of the thread that resizes, and a release gives it
// back to its own sub-pool under that sub-pool's lock. Every body carries a
// stamp checked before each use.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "global/sub_pool_fixture.h"

namespace qdmm::test {
namespace {

using namespace block;

constexpr uint32_t kRegularLimit = 262144 - 32;  // the largest global request a regular chunk serves
constexpr int kOps = 2500;

struct Held {
  void* body;
  uint32_t size;
  uint8_t stamp;
  int32_t subPool;  // the sub-pool its header must name
  std::thread::id by;  // the thread that allocated it (or moved it last)
};

struct CrossCase {
  const char* name;
  const char* setting;  // "GlobalSubPools"
  int pairs;            // producer and consumer threads
};

void PrintTo(const CrossCase& c, std::ostream* os) { *os << c.name; }

class CrossThreadTest : public SubPoolCases<CrossCase> {
 protected:
  void configure(qdhost::Host& host) override {
    SubPoolCases::configure(host);
    host.calls().setRecording(false);
  }

  struct Totals {
    std::atomic<uint64_t> damaged{0};      // a stamp changed under its holder
    std::atomic<uint64_t> misplaced{0};    // a header named another sub-pool than expected
    std::atomic<uint64_t> nulls{0};
    std::atomic<uint64_t> crossReleases{0};  // released by another thread than the one that allocated it
    std::atomic<uint64_t> inPlace{0};      // resized by another thread without moving
    std::atomic<uint64_t> moved{0};        // moved by another thread into its own sub-pool
  };

  // Blocks handed from a producer to its consumer.
  struct Channel {
    std::mutex mutex;
    std::deque<Held> blocks;
    std::atomic<bool> producerDone{false};
  };

  class Side {
   public:
    Side(CrossThreadTest& t, QdHandle h, unsigned seed, Totals& totals) : t_(t), h_(h), rng_(seed), totals_(totals) {}

    // A new stamped block; its header names this thread's sub-pool.
    bool allocate(Held* out) {
      const uint32_t r = rng_() % 100;
      const uint32_t size = r < 2 ? 270000 + rng_() % 4096 : 1 + rng_() % 3000;
      void* body = t_.fs()->FSGET(h_, size, 7, static_cast<uint16_t>(2 + rng_() % 3));
      if (body == nullptr) {
        ++totals_.nulls;
        return false;
      }
      const int32_t own = static_cast<int32_t>(threadSubPool());
      if (namedSubPool(body) != own) ++totals_.misplaced;
      *out = Held{body, size, static_cast<uint8_t>(1 + rng_() % 255), own, std::this_thread::get_id()};
      std::memset(body, out->stamp, size);
      return true;
    }

    void verify(const Held& b) {
      const auto* p = static_cast<const uint8_t*>(b.body);
      for (uint32_t i = 0; i < b.size; ++i)
        if (p[i] != b.stamp) {
          ++totals_.damaged;
          return;
        }
      if (namedSubPool(b.body) != b.subPool) ++totals_.misplaced;
    }

    void release(const Held& b) {
      verify(b);
      if (b.by != std::this_thread::get_id()) ++totals_.crossReleases;
      t_.fs()->FSRLS(h_, b.body);
    }

    // Shrinks, grows a little, or grows past a regular chunk. A block
    // that stays in place (and a big block that stays big) keeps its
    // sub-pool; a block that moves comes to this thread's.
    void resize(Held& b) {
      verify(b);
      const uint32_t r = rng_() % 100;
      uint32_t n;
      if (r < 40) {
        n = b.size / 2;
      } else if (r < 80) {
        n = b.size + 1 + rng_() % 200;
      } else if (r < 95) {
        n = 100000 + rng_() % 100000;
      } else {
        n = 270000 + rng_() % 4096;
      }
      void* q = t_.fs()->FSRESIZE(h_, b.body, n);
      if (q == nullptr) {
        ++totals_.nulls;
        return;
      }
      const bool stays = q == b.body || (b.size > kRegularLimit && n > kRegularLimit);
      const int32_t own = static_cast<int32_t>(threadSubPool());
      const int32_t expected = stays ? b.subPool : own;
      if (expected != b.subPool) ++totals_.moved;
      if (q == b.body && b.subPool != own) ++totals_.inPlace;
      if (q != b.body) b.by = std::this_thread::get_id();
      b.body = q;
      b.subPool = expected;
      const uint32_t kept = std::min(b.size, n);
      b.size = kept;
      verify(b);
      b.size = n;
      std::memset(q, b.stamp, n);
    }

    std::mt19937& rng() { return rng_; }
    std::vector<Held>& mine() { return mine_; }

    void releaseOne() {
      const size_t i = rng_() % mine_.size();
      release(mine_[i]);
      mine_[i] = mine_.back();
      mine_.pop_back();
    }
    void releaseAll() {
      for (const Held& b : mine_) release(b);
      mine_.clear();
    }

   private:
    CrossThreadTest& t_;
    QdHandle h_;
    std::mt19937 rng_;
    Totals& totals_;
    std::vector<Held> mine_;
  };

  Totals totals_;
};

TEST_P(CrossThreadTest, BlocksOfOneThreadAreReleasedAndResizedByAnother) {
  const CrossCase& c = GetParam();
  std::vector<QdHandle> handles;
  for (int i = 0; i < 2 * c.pairs; ++i) handles.push_back(host().globalHandle(host().addModule("Owner " + std::to_string(i))));
  std::vector<Channel> channels(static_cast<size_t>(c.pairs));

  auto producer = [&](int pair) {
    Side s(*this, handles[2 * pair], 11u + pair, totals_);
    Channel& ch = channels[pair];
    for (int op = 0; op < kOps; ++op) {
      const uint32_t r = s.rng()() % 100;
      Held b;
      if (r < 45) {
        if (!s.allocate(&b)) continue;
        std::lock_guard lock(ch.mutex);
        ch.blocks.push_back(b);
      } else if (r < 70 || s.mine().empty()) {
        if (s.allocate(&b)) s.mine().push_back(b);
      } else if (r < 85) {
        s.resize(s.mine()[s.rng()() % s.mine().size()]);
      } else {
        s.releaseOne();
      }
    }
    s.releaseAll();
    ch.producerDone = true;
  };

  auto consumer = [&](int pair) {
    Side s(*this, handles[2 * pair + 1], 1000u + pair, totals_);
    Channel& ch = channels[pair];
    for (;;) {
      std::optional<Held> got;
      {
        std::lock_guard lock(ch.mutex);
        if (!ch.blocks.empty()) {
          got = ch.blocks.front();
          ch.blocks.pop_front();
        }
      }
      if (got) {
        // Released at once, or resized and kept with this thread's own.
        if (s.rng()() % 3 == 0) {
          s.release(*got);
        } else {
          s.resize(*got);
          s.mine().push_back(*got);
        }
      } else if (ch.producerDone) {
        std::lock_guard lock(ch.mutex);
        if (ch.blocks.empty()) break;
      }
      const uint32_t r = s.rng()() % 100;
      Held b;
      if (r < 30 || s.mine().empty()) {
        if (s.allocate(&b)) s.mine().push_back(b);
      } else if (r < 50) {
        s.resize(s.mine()[s.rng()() % s.mine().size()]);
      } else if (r < 70 || s.mine().size() > 64) {
        s.releaseOne();
      }
    }
    s.releaseAll();
  };

  std::vector<std::thread> threads;
  for (int p = 0; p < c.pairs; ++p) {
    threads.emplace_back(producer, p);
    threads.emplace_back(consumer, p);
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(totals_.damaged.load(), 0u);
  EXPECT_EQ(totals_.misplaced.load(), 0u);
  EXPECT_EQ(totals_.nulls.load(), 0u);
  EXPECT_GT(totals_.crossReleases.load(), 0u);
  if (subPoolCount() > 1) {
    EXPECT_GT(totals_.inPlace.load(), 0u) << "resized in another thread's sub-pool";
    EXPECT_GT(totals_.moved.load(), 0u) << "moved out of another thread's sub-pool";
  }
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(Cases, CrossThreadTest,
                         ::testing::Values(CrossCase{"TwoSubPoolsOnePair", "2", 1},
                                           CrossCase{"ThreeSubPoolsTwoPairs", "3", 2},
                                           CrossCase{"OneSubPoolTwoPairs", "1", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// An array entry that will resize or release its block first asks the chunk
// map whose block it is: in the global pool, the sub-pool whose chunk holds
// it, whichever thread calls. Another thread's shrink, growth and release of
// an array, regular or in a big chunk, go through; the elements stay.
using ArrayCrossThreadTest = SubPoolFixture;

TEST_F(ArrayCrossThreadTest, AnotherThreadShrinksGrowsAndFreesAnArray) {
  startWorkers(2);
  if (HasFatalFailure()) return;
  QdHandle h = global();
  for (const int32_t count : {8, 100000}) {
    SCOPED_TRACE(testing::Message() << count << " elements");
    void* data = worker(0).run([&] { return ar()->ARCREATE(h, 4, count, 0, 3); });
    ASSERT_NE(data, nullptr);
    auto* elements = static_cast<int32_t*>(data);
    for (int32_t i = 0; i < count; ++i) elements[i] = i;
    ASSERT_EQ(holdingSubPool(data), 0);

    worker(1).run([&] {
      EXPECT_NE(ar()->ARSHRINK(h, &data, 1), nullptr);  // growth 0: the capacity stays, the count drops
      EXPECT_NE(ar()->ARGROW(h, &data, 2), nullptr);    // past the capacity: a new block or a larger one
    });
    ASSERT_EQ(ar()->ARCOUNT(h, &data), count + 1);
    elements = static_cast<int32_t*>(data);
    for (int32_t i = 0; i < count - 1; ++i) ASSERT_EQ(elements[i], i) << "element " << i;

    worker(1).run([&] { ar()->ARFREE(h, &data); });
    EXPECT_EQ(data, nullptr);
    expectConsistent();
  }
}

}  // namespace
}  // namespace qdmm::test
