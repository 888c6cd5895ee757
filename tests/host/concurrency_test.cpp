// Eight threads create and destroy workspaces and call the services at once;
// afterwards every count must balance and every id must be distinct.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace {

// 8 threads of 200 rounds make 1600 workspaces, the number that the ids, the logged events and the
// wsConstruct calls must each reach at the end.
constexpr int kThreads = 8;
constexpr int kRounds = 200;

TEST_F(HostWithFakeModule, WorkspacesAndServicesFromEightThreads) {
  start();
  host.config().set("MemoryManagement", "InitialSessionPoolSize", "2");
  host.sessions().setTemplate(2, qdhost::SessionProfile{});
  const std::uint32_t module = host.moduleId();
  const std::uint32_t sql = host.addModule("Sql Engine");

  std::vector<std::vector<std::uint32_t>> seen(kThreads);
  // Each thread touches only its own element of seen and failures, so neither needs a lock; the
  // main thread reads them after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int& failed = failures[t];
      for (int round = 0; round < kRounds; ++round) {
        const std::uint32_t ws = host.createWorkspace();
        seen[t].push_back(ws);
        const QdHandle h = host.workspaceHandle(ws);
        failed += h == nullptr;
        failed += wm()->wmGetModData(ws, module) != host.moduleRecord(ws);
        failed += host.fs()->FSGET(h, 40, 7, 0) == nullptr;

        // The cursor starts at null for a fresh walk, and the first non-zero answer ends it. The
        // template set above must yield exactly two sessions for this workspace.
        void* cursor = nullptr;
        int sessions = 0;
        while (host.sessions().table()->nextSession(&cursor, ws) == 0) ++sessions;
        failed += sessions != 2;

        std::uint32_t value = 0, size = 4;
        failed += host.config().table()->readValue("MemoryManagement", "InitialSessionPoolSize",
                                                   &value, &size, QD_CONFIG_TYPE_INT32) != 1;
        failed += value != 2;

        std::uint32_t ids[1024];
        // Other threads' workspaces come and go, so no exact count can be expected; this thread's
        // own is still open, so the list cannot be empty.
        failed += wm()->wmListWorkspaces(ids, 1024) == 0;
        char name[32];
        host.directory().table()->moduleName(sql, name, sizeof name);
        failed += std::string(name) != "Sql Engine";
        failed += host.globalHandle(sql) != host.globalHandle(sql);
        // One event a round, which the final size of the event log relies on.
        fake::log("round");
        failed += host.destroyWorkspace(ws) != 0;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::uint32_t> ids;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    ids.insert(seen[t].begin(), seen[t].end());
  }
  // The set drops duplicates, so 1600 entries mean that no id was handed out twice, not even after
  // its workspace was destroyed.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_EQ(ids.count(qdhost::Host::kNoWorkspace), 0u);
  EXPECT_TRUE(host.workspaceIds().empty());
  EXPECT_EQ(host.workspaces().outstandingSlotUses(), 0);
  EXPECT_EQ(host.workspaces().strayReleases(), 0u);
  EXPECT_EQ(host.workspaces().liveAllocations(), 0u);
  EXPECT_EQ(host.zoneZero().liveBlocks(), 0u);
  EXPECT_EQ(host.eventLog().size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_EQ(host.calls().count("wsConstruct"), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_TRUE(host.stop(0));
}

}  // namespace
