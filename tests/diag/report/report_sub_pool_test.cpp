// The global section of a report over a split global pool: it lists the
// chunks of every sub-pool, as one pool, and says "The global pool is
// empty." only when no sub-pool holds a chunk. Both kinds of report walk it:
// the full one (which waits for each sub-pool to leave its section) and one
// of another code (which takes each sub-pool's lock in turn).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "pools/chunk_descriptor.h"
#include "pools/common_pool.h"
#include "report_fixture.h"
#include "support/worker_thread.h"

namespace qdmm::test {
namespace {

constexpr uint32_t kSubPools = 4;

struct HoldersCase {
  const char* name;
  uint32_t holders;  // a bit per sub-pool whose thread holds blocks when the report is written
};

void PrintTo(const HoldersCase& c, std::ostream* os) { *os << c.name; }

class SubPoolReportTest : public ReportFixture,
                          public ::testing::WithParamInterface<std::tuple<HoldersCase, uint16_t>> {
 protected:
  void configure(qdhost::Host& host) override {
    ReportFixture::configure(host);
    host.config()
        .set("MemoryManagement", "GlobalSubPools", std::to_string(kSubPools))
        // No first chunks: a sub-pool holds chunks only once its threads asked.
        .set("MemoryManagement", "InitialSessionPoolSize", "0");
  }
  void TearDown() override {
    for (auto& w : workers_) w->stop();
    ReportFixture::TearDown();
  }

  // The text between the global section's heading and the next one.
  static std::string globalSection(const std::string& text) {
    const std::string from = "\n******** Global Pool Report ********\n";
    const size_t start = text.find(from);
    if (start == std::string::npos) return "";
    const size_t end = text.find("\n******** Session Pool Report ********\n", start);
    return text.substr(start + from.size(), end == std::string::npos ? std::string::npos : end - start - from.size());
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

  std::vector<std::unique_ptr<WorkerThread>> workers_;
};

TEST_P(SubPoolReportTest, TheGlobalSectionListsTheChunksOfEverySubPool) {
  const auto& [c, code] = GetParam();
  ASSERT_EQ(subPoolCount(), kSubPools);
  std::vector<uint32_t> owners;
  for (uint32_t i = 0; i < kSubPools; ++i) {
    owners.push_back(host().addModule("Owner " + std::to_string(i)));
    workers_.push_back(std::make_unique<WorkerThread>());
    ASSERT_EQ(workers_.back()->run([] { return threadSubPool(); }), i);
  }
  for (uint32_t i = 0; i < kSubPools; ++i) {
    if ((c.holders & (1u << i)) == 0) continue;
    QdHandle h = host().globalHandle(owners[i]);
    // A regular block of a size no other sub-pool's thread asks for, and a
    // big block (larger than a Perm chunk) with a chunk of its own.
    workers_[i]->run([&] {
      ASSERT_NE(fs()->FSGET(h, 100 + i, 7, 3), nullptr);
      ASSERT_NE(fs()->FSGET(h, 3000, 8, 4), nullptr);
    });
    if (HasFatalFailure()) return;
  }
  size_t chunks = 0;
  for (uint32_t i = 0; i < kSubPools; ++i) {
    const size_t held = [&] {
      size_t n = 0;
      chunklist::forEach(g_subPools[i].store.chunks, [&](ChunkDescriptor*) { ++n; });
      return n;
    }();
    EXPECT_EQ(held > 0, (c.holders & (1u << i)) != 0) << "sub-pool " << i;
    chunks += held;
  }

  request(newWorkspace(), code);
  const auto text = report(1);
  ASSERT_TRUE(text.has_value());
  const std::string global = globalSection(*text);
  ASSERT_FALSE(global.empty());
  EXPECT_EQ(count(global, "  Examining global chunk of "), chunks);
  EXPECT_EQ(global.find("The global pool is empty.") != std::string::npos, c.holders == 0) << global;
  for (uint32_t i = 0; i < kSubPools; ++i) {
    SCOPED_TRACE("sub-pool " + std::to_string(i));
    const bool holds = (c.holders & (1u << i)) != 0;
    char line[128];
    std::snprintf(line, sizeof line, "    %20s    0X%X    %4d    %10d\n", ("Owner " + std::to_string(i)).c_str(),
                  owners[i], 7, static_cast<int>(100 + i));
    EXPECT_EQ(count(global, line), holds ? 1u : 0u) << global;
    std::snprintf(line, sizeof line, "    This is a BIG chunk owned by Owner %u\n      (modHandle = 0X%X).\n", i,
                  owners[i]);
    EXPECT_EQ(count(global, line), holds ? 1u : 0u) << global;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, SubPoolReportTest,
    ::testing::Combine(::testing::Values(HoldersCase{"None", 0b0000}, HoldersCase{"TheFirst", 0b0001},
                                         HoldersCase{"TheLast", 0b1000}, HoldersCase{"TwoInTheMiddle", 0b0110},
                                         HoldersCase{"All", 0b1111}),
                       ::testing::Values(uint16_t{QD_REPORT_FULL}, uint16_t{7})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == QD_REPORT_FULL ? "Full" : "Code7");
    });

}  // namespace
}  // namespace qdmm::test
