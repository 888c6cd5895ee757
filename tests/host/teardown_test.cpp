// A host destroyed while its module is still constructed tears the module
// down the way stop(0) does: every workspace goes, modDestruct runs, and every
// chunk and descriptor is back with the OS stand-in once the host is gone.
// The real memory manager runs in-process here; the fake module covers the
// tear-down that fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "fake_module.h"
#include "module/entry.h"
#include "module/version_query.h"
#include "qdhost/host.h"
#include "qdos/qdos.h"

namespace {

using ::testing::HasSubstr;
using qdhost::Host;

struct LeftCase {
  const char* name;
  // Brings the started host into the state it is destroyed in.
  std::function<void(Host&)> arrange;
  friend void PrintTo(const LeftCase& c, std::ostream* os) { *os << c.name; }
};

void workspaceWithBlocks(Host& host) {
  const QdHandle h = host.workspaceHandle(host.createWorkspace());
  ASSERT_NE(h, nullptr);
  for (uint32_t size : {16u, 100u, 4000u, 70000u}) ASSERT_NE(host.fs()->FSGET(h, size, 7, 3), nullptr);
}

class HostDestroyedWithoutStop : public ::testing::TestWithParam<LeftCase> {
 protected:
  void SetUp() override {
    qdosSetSleepScale(0);
    qdosSetChunkBudget(-1);
    qdosSetHeapBudget(-1);
    ASSERT_EQ(qdosLiveChunks(), 0u) << "an earlier test left chunks";
  }
};

TEST_P(HostDestroyedWithoutStop, GivesEveryChunkBack) {
  testing::internal::CaptureStderr();
  {
    Host host;
    ASSERT_TRUE(host.useModule(modMain, modverQuery)) << host.lastError();
    ASSERT_TRUE(host.start(100, 40));
    GetParam().arrange(host);
    ASSERT_GT(qdosLiveChunks(), 0u);
    EXPECT_TRUE(host.moduleConstructed());
  }
  // A tear-down that worked says nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(qdosLiveChunks(), 0u) << "chunks left with the OS stand-in";
  EXPECT_EQ(qdosLiveHeapBlocks(), 0u) << "descriptors left on the heap";
}

INSTANTIATE_TEST_SUITE_P(
    States, HostDestroyedWithoutStop,
    ::testing::Values(
        LeftCase{"NoWorkspace", [](Host&) {}},
        LeftCase{"WorkspaceWithBlocks", workspaceWithBlocks},
        LeftCase{"SeveralWorkspacesAndGlobalBlocks",
                 [](Host& host) {
                   workspaceWithBlocks(host);
                   workspaceWithBlocks(host);
                   const QdHandle g = host.globalHandle(host.addModule("Sql Engine"));
                   ASSERT_NE(host.fs()->FSGET(g, 500, 7, 3), nullptr);
                 }},
        // The workspaces went by hand; only modDestruct is left to run.
        LeftCase{"WorkspacesDestroyedModuleNot",
                 [](Host& host) {
                   workspaceWithBlocks(host);
                   for (uint32_t id : host.workspaceIds()) ASSERT_EQ(host.destroyWorkspace(id), 0u);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// stop() already ran modDestruct: the destructor must not run it again.
TEST(HostDestruction, AfterStopTheModuleIsNotTornDownTwice) {
  testing::internal::CaptureStderr();
  {
    Host host;
    ASSERT_TRUE(host.useModule(modMain, modverQuery)) << host.lastError();
    ASSERT_TRUE(host.start(100, 40));
    workspaceWithBlocks(host);
    ASSERT_TRUE(host.stop(0));
    EXPECT_FALSE(host.moduleConstructed());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(qdosLiveChunks(), 0u);
}

// A tear-down that fails is reported on stderr, not thrown.
TEST(HostDestruction, AFailedTearDownIsReportedNotThrown) {
  fake::reset();
  testing::internal::CaptureStderr();
  {
    Host host;
    ASSERT_TRUE(host.useModule(fake::modMain, fake::modverQuery)) << host.lastError();
    ASSERT_TRUE(host.start(100, 40));
    host.createWorkspace();
    host.workspaces().deleteModCue().failAlways();
  }
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("qdhost: tear-down of the module at host destruction: modDestruct answered 1"));
}

// A module whose modConstruct failed has nothing to tear down.
TEST(HostDestruction, AModuleNeverConstructedIsOnlyUnloaded) {
  fake::reset();
  testing::internal::CaptureStderr();
  {
    Host host;
    ASSERT_TRUE(host.useModule(fake::modMain, fake::modverQuery)) << host.lastError();
    host.workspaces().addModCue().failAlways();
    EXPECT_FALSE(host.start(100, 40));
    EXPECT_FALSE(host.moduleConstructed());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
