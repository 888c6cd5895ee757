// Which sub-pool serves a thread: threads that arrive together get sub-pools
// of their own while there are enough, keep theirs for every later call, and
// give it up when they end, so that a thread started afterwards is served by
// the sub-pool left free. With one sub-pool every thread uses sub-pool 0.
#include <latch>
#include <set>
#include <string>
#include <vector>

#include "global/sub_pool_fixture.h"

namespace qdmm::test {
namespace {

struct AssignCase {
  const char* name;
  const char* setting;  // "GlobalSubPools"
  uint32_t subPools;    // what the module makes of it
  uint32_t threads;     // started together, never more than the sub-pools when they are split; as
                        // many as the sub-pools: a thread started after one ended takes its place
};

void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.name; }

class SubPoolAssignTest : public SubPoolCases<AssignCase> {
 protected:

  // What one thread saw of its first two blocks. (Which sub-pool holds a
  // block is looked up once no thread changes the chunk lists.)
  struct Seen {
    void* first;
    void* second;
    int32_t firstNamed, secondNamed;
  };

  Seen allocateTwo() {
    Seen s{};
    s.first = fs()->FSGET(global(), 100, 7, 3);
    s.second = fs()->FSGET(global(), 3000, 7, 4);
    s.firstNamed = namedSubPool(s.first);
    s.secondNamed = namedSubPool(s.second);
    return s;
  }
};

TEST_P(SubPoolAssignTest, ThreadsAllocatingTogetherGetSubPoolsOfTheirOwn) {
  const AssignCase& c = GetParam();
  ASSERT_EQ(subPoolCount(), c.subPools);
  for (uint32_t i = 0; i < c.subPools; ++i) ASSERT_EQ(g_subPools[i].threads.load(), 0u) << "no thread asked yet";
  global();  // the handle exists before the threads race for their first blocks

  std::vector<std::unique_ptr<WorkerThread>> threads;
  for (uint32_t t = 0; t < c.threads; ++t) threads.push_back(std::make_unique<WorkerThread>());
  std::latch together(c.threads);
  std::vector<std::future<Seen>> results;
  for (auto& t : threads)
    results.push_back(t->post([&] {
      together.arrive_and_wait();
      return allocateTwo();
    }));

  std::vector<Seen> seen;
  std::set<int32_t> used;
  for (auto& r : results) seen.push_back(r.get());
  for (uint32_t t = 0; t < c.threads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const Seen& s = seen[t];
    ASSERT_NE(s.first, nullptr);
    ASSERT_NE(s.second, nullptr);
    EXPECT_EQ(holdingSubPool(s.first), s.firstNamed) << "the header names the sub-pool whose chunk holds the block";
    EXPECT_EQ(s.secondNamed, s.firstNamed) << "a thread keeps its sub-pool";
    used.insert(s.firstNamed);
  }
  if (c.subPools == 1) {
    EXPECT_EQ(used, std::set<int32_t>{0});
  } else {
    std::set<int32_t> expected;
    for (uint32_t i = 0; i < c.threads; ++i) expected.insert(static_cast<int32_t>(i));
    EXPECT_EQ(used, expected) << "no two threads share a sub-pool while there are enough";
  }

  if (c.subPools > 1 && c.threads == c.subPools) {
    // The thread of the last sub-pool ends; a thread started afterwards is
    // served by that sub-pool, the only one that serves no live thread.
    // (Were the ended thread still counted, every sub-pool would serve one
    // and the tie would go to sub-pool 0.)
    size_t last = 0;
    while (seen[last].firstNamed != static_cast<int32_t>(c.threads - 1)) ++last;
    threads[last]->stop();
    EXPECT_EQ(g_subPools[c.threads - 1].threads.load(), 0u);
    WorkerThread late;
    const Seen s = late.run([&] { return allocateTwo(); });
    EXPECT_EQ(s.firstNamed, static_cast<int32_t>(c.threads - 1));
    EXPECT_EQ(holdingSubPool(s.first), s.firstNamed);
    seen.push_back(s);
    late.stop();
  }
  for (auto& t : threads) t->stop();
  for (uint32_t i = 0; i < c.subPools; ++i)
    EXPECT_EQ(g_subPools[i].threads.load(), 0u) << "sub-pool " << i << " still counts an ended thread";

  // Blocks outlive their threads: any thread releases them.
  for (const Seen& s : seen) {
    fs()->FSRLS(global(), s.first);
    fs()->FSRLS(global(), s.second);
  }
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(Counts, SubPoolAssignTest,
                         ::testing::Values(AssignCase{"OneSubPool", "1", 1, 6}, AssignCase{"TwoSubPools", "2", 2, 2},
                                           AssignCase{"FiveSubPools", "5", 5, 5},
                                           AssignCase{"FewerThreadsThanSubPools", "8", 8, 3},
                                           AssignCase{"MostSubPools", "64", 64, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host may start and stop the module many times in one process: each
// life takes the thread keys it needs and gives them back, so after more
// lives than the process has keys (PTHREAD_KEYS_MAX, 1024 on Linux) threads
// still get sub-pools of their own.
class SubPoolLivesTest : public SubPoolFixture {
 protected:
  SubPoolLivesTest() { subPools_ = "2"; }
};

TEST_F(SubPoolLivesTest, ManyModuleLivesInOneProcessLeaveTheThreadKeysFree) {
  ASSERT_TRUE(host().stop(0));
  host_.reset();
  for (int life = 0; life < 1100; ++life) {
    qdhost::Host h;
    configure(h);
    ASSERT_TRUE(h.useModule(modMain, modverQuery)) << h.lastError();
    qdhost::StepResult r = h.start(largeNode_, smallNode_);
    ASSERT_TRUE(r) << "life " << life << ": " << r.message;
    r = h.stop(0);
    ASSERT_TRUE(r) << "life " << life << ": " << r.message;
  }
  host_ = std::make_unique<qdhost::Host>();
  configure(*host_);
  ASSERT_TRUE(host_->useModule(modMain, modverQuery)) << host_->lastError();
  const qdhost::StepResult r = host_->start(largeNode_, smallNode_);
  ASSERT_TRUE(r) << r.message;
  startWorkers(2);
}

}  // namespace
}  // namespace qdmm::test
