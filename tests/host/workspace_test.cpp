// HostWorkspaces, slot arrays, global handles, zone-zero storage and sessions.
#include <cstring>
#include <string>

#include "host_fixture.h"

using ::testing::ElementsAre;
using qdhost::Host;

namespace {

// Runs a started host with the fake module and checks what the host's C++ methods and the function
// tables it hands to modules say about the same state. The fixture starts the host before each
// test, so a cue armed in a test body acts on calls made after the start. Tests create workspaces,
// reach them through their slot arrays, then destroy them and read the host's counters to see that
// storage, slot uses and sessions balance.
class HostWorkspaces : public HostWithFakeModule {
 protected:
  void SetUp() override {
    HostWithFakeModule::SetUp();
    start();
  }
};

TEST_F(HostWorkspaces, EachWorkspaceHasAValidSlotArrayAndTheModulesRecord) {
  const std::uint32_t a = host.createWorkspace();
  const std::uint32_t b = host.createWorkspace();
  EXPECT_EQ(a, 0x100u);
  EXPECT_EQ(b, 0x101u);

  const QdHandle h = host.workspaceHandle(a);
  ASSERT_NE(h, nullptr);
  // Entry 0 of a slot array holds the handle's header, and the header points back to the array, so
  // either can be reached from the other.
  const auto* header = static_cast<const QdHandleHeader*>(h[0]);
  EXPECT_EQ(header->ownerId, a);
  EXPECT_EQ(header->slotArray, h);
  EXPECT_EQ(header->kind, QD_HANDLE_KIND_WORKSPACE);

  // The fake module took slot 1 and keeps its record there.
  EXPECT_EQ(fake::state().moduleSlot, 1u);
  const auto* record = static_cast<const QdHandleHeader*>(h[1]);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record, host.moduleRecord(a));
  EXPECT_EQ(record->ownerId, a);
  EXPECT_EQ(record->words[0], Host::kWsConstructArgs[0]);
  EXPECT_EQ(record->words[1], Host::kWsConstructArgs[1]);
  // The third constructor argument lands in words[3], not words[2]: the record's words do not
  // follow the argument order one for one.
  EXPECT_EQ(record->words[3], Host::kWsConstructArgs[2]);
  EXPECT_EQ(wm()->wmGetModData(a, host.moduleId()), record);
  EXPECT_EQ(wm()->wmGetModData(a, 99), nullptr);
  EXPECT_EQ(wm()->wmGetModData(0x999, host.moduleId()), nullptr);
  EXPECT_EQ(host.calls().of("wmAlloc").at(0).args, (std::vector<std::uint64_t>{288, 59, 4}));
  EXPECT_EQ(host.validateWorkspace(a), 0u);
  EXPECT_EQ(host.validateWorkspace(0x999), 1u);

  std::uint32_t ids[4] = {};
  EXPECT_EQ(wm()->wmListWorkspaces(ids, 4), 2u);
  EXPECT_THAT(ids, ElementsAre(a, b, 0u, 0u));
  // The answer is the number of ids written, not the number of live workspaces: two are live, but
  // room for one gives 1.
  EXPECT_EQ(wm()->wmListWorkspaces(ids, 1), 1u);

  EXPECT_EQ(host.destroyWorkspace(a), 0u);
  // While its wsDestruct runs, a workspace is no longer listed and its record
  // no longer handed out (a report in another thread must not walk it).
  EXPECT_FALSE(fake::lastDestructView().listed);
  EXPECT_EQ(fake::lastDestructView().modData, nullptr);
  EXPECT_EQ(host.workspaceHandle(a), nullptr);
  // Destroying an id that is already gone answers 1 and leaves the other workspaces alone.
  EXPECT_EQ(host.destroyWorkspace(a), 1u);
  EXPECT_THAT(host.workspaceIds(), ElementsAre(b));
  EXPECT_EQ(wm()->wmListWorkspaces(ids, 4), 1u);
  EXPECT_EQ(ids[0], b);
  EXPECT_EQ(host.workspaces().liveAllocations(), 1u);  // b's record
  ASSERT_TRUE(host.stop(0));                           // destroys b too
  EXPECT_EQ(host.workspaces().liveAllocations(), 0u);
  EXPECT_EQ(host.workspaces().outstandingSlotUses(), 0);
  EXPECT_EQ(host.workspaces().strayFrees(), 0u);
}

// A host that keeps closed slot arrays (the C interface's) leaves a handle
// used after its workspace closed readable: entry 0 still names the header,
// every module slot is empty, and no later workspace gets the array.
TEST_F(HostWorkspaces, AKeptClosedSlotArrayNamesNoModuleRecord) {
  host.workspaces().keepClosedSlotArrays();
  const std::uint32_t a = host.createWorkspace();
  const QdHandle h = host.workspaceHandle(a);
  ASSERT_NE(h, nullptr);
  int otherModulesRecord = 0;
  // Fills the last slot by hand, so that clearing only the fake module's slot 1 would not pass;
  // the loop below checks up to this end.
  h[qdhost::WorkspaceManager::kSlotCount - 1] = &otherModulesRecord;
  ASSERT_NE(h[1], nullptr) << "the fake module's record";
  EXPECT_EQ(host.destroyWorkspace(a), 0u);

  const auto* header = static_cast<const QdHandleHeader*>(h[0]);
  EXPECT_EQ(header->ownerId, a);
  EXPECT_EQ(header->slotArray, h);
  EXPECT_EQ(header->kind, QD_HANDLE_KIND_WORKSPACE);
  for (std::uint32_t i = 1; i < qdhost::WorkspaceManager::kSlotCount; ++i) EXPECT_EQ(h[i], nullptr) << "slot " << i;
  EXPECT_EQ(host.workspaceHandle(a), nullptr);
  EXPECT_EQ(wm()->wmGetSlots(a), nullptr);
  EXPECT_EQ(host.destroyWorkspace(a), 1u);
  const std::uint32_t b = host.createWorkspace();
  // The old array is still readable through h, so giving it to b would make a stale handle of a
  // name b's records.
  EXPECT_NE(host.workspaceHandle(b), h);
  EXPECT_EQ(host.destroyWorkspace(b), 0u);
}

TEST_F(HostWorkspaces, SlotUsesMustBalance) {
  const std::uint32_t ws = host.createWorkspace();
  EXPECT_EQ(host.workspaces().outstandingSlotUses(), 0);  // wsConstruct released its use
  // Each wmGetSlots counts as one use even though both return the same array, so two gets need two
  // releases: 2, then 1, then 0.
  void** first = wm()->wmGetSlots(ws);
  void** second = wm()->wmGetSlots(ws);
  EXPECT_EQ(first, host.workspaceHandle(ws));
  EXPECT_EQ(second, first);
  wm()->wmReleaseSlots(first);
  EXPECT_EQ(host.workspaces().outstandingSlotUses(), 1);
  wm()->wmReleaseSlots(second);
  EXPECT_EQ(host.workspaces().outstandingSlotUses(), 0);

  void* foreign[4] = {};
  // An array the manager does not know is counted as stray and takes nothing from the uses, which
  // would otherwise drop to -1.
  wm()->wmReleaseSlots(foreign);
  EXPECT_EQ(host.workspaces().strayReleases(), 1u);
  EXPECT_EQ(host.workspaces().outstandingSlotUses(), 0);
  // A get that answers null takes no use, so there is nothing to release after it.
  EXPECT_EQ(wm()->wmGetSlots(0x999), nullptr);
  EXPECT_EQ(host.workspaces().outstandingSlotUses(), 0);
}

TEST_F(HostWorkspaces, AFailedConstructorLeavesNoWorkspace) {
  host.workspaces().allocCue().failOn(1);
  EXPECT_EQ(host.createWorkspace(), Host::kNoWorkspace);
  EXPECT_TRUE(host.workspaceIds().empty());
  EXPECT_EQ(host.sessions().count(0x100), 0u);
  // The failed attempt used up 0x100, so the next workspace is 0x101.
  EXPECT_EQ(host.createWorkspace(), 0x101u);  // ids are never reused
}

TEST_F(HostWorkspaces, WmFreeOfForeignStorageIsCountedNotFreed) {
  int local = 0;
  wm()->wmFree(&local);
  wm()->wmFree(nullptr);
  // Only the local's address counts; freeing null is accepted silently.
  EXPECT_EQ(host.workspaces().strayFrees(), 1u);
}

TEST_F(HostWorkspaces, ZoneZeroStorageLivesAsLongAsItsWorkspace) {
  const std::uint32_t ws = host.createWorkspace();
  const QdHandle h = host.workspaceHandle(ws);
  auto* block = static_cast<unsigned char*>(host.fs()->FSGET(h, 100, 7, 0));
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 100);  // the storage is at least as large as asked (ASan checks)
  // The 100 bytes asked for in zone 0 reach allocateBlock as 128, while the type 7 passes through
  // unchanged.
  EXPECT_EQ(host.calls().of("allocateBlock").at(0).args,
            (std::vector<std::uint64_t>{reinterpret_cast<std::uintptr_t>(h), 128, 7}));
  host.zoneZero().table()->workspaceCall(h);
  EXPECT_EQ(host.zoneZero().workspaceCalls(h), 1u);

  // The cue counts from the host's first allocation: the 100-byte get was number 1, so the next
  // get fails and the one after it succeeds. That leaves two live blocks.
  host.zoneZero().allocateCue().failOn(2);
  EXPECT_EQ(host.fs()->FSGET(h, 10, 7, 0), nullptr);
  EXPECT_NE(host.fs()->FSGET(h, 10, 7, 0), nullptr);
  EXPECT_EQ(host.zoneZero().liveBlocks(h), 2u);

  host.destroyWorkspace(ws);
  // Asks for the total over all handles, since h no longer names a workspace.
  EXPECT_EQ(host.zoneZero().liveBlocks(), 0u);
}

TEST_F(HostWorkspaces, GlobalHandlesCarryKind2AndTheirOwner) {
  const std::uint32_t sql = host.addModule("Sql Engine");
  EXPECT_EQ(sql, 2u);
  const QdHandle h = host.globalHandle(sql);
  const auto* header = static_cast<const QdHandleHeader*>(h[0]);
  EXPECT_EQ(header->kind, QD_HANDLE_KIND_GLOBAL);
  // For a global handle the owner is the module's id, where a workspace handle carries the
  // workspace's id.
  EXPECT_EQ(header->ownerId, sql);
  EXPECT_EQ(header->slotArray, h);
  EXPECT_EQ(header->tag, 32u);
  // Asking again for the same module gives the same handle; another module has its own.
  EXPECT_EQ(host.globalHandle(sql), h);
  EXPECT_NE(host.globalHandle(host.moduleId()), h);
}

TEST_F(HostWorkspaces, SessionsAreWalkedWithRealSessionRecords) {
  const std::string longUser(100, 'u');
  // Set before createWorkspace because a new workspace takes its sessions from the template at
  // that point.
  host.sessions().setTemplate({{3, "alice", "pc-17", "SELECT 1"}, {9, longUser, "pc-18", "idle"}});
  const std::uint32_t ws = host.createWorkspace();
  const QdSessionDirectory* sd = host.sessions().table();

  // A null cursor starts the walk, and each successful call leaves it on the entry just reached.
  void* cursor = nullptr;
  QdSessionInfo info[2];
  for (QdSessionInfo& each : info) {
    ASSERT_EQ(sd->nextSession(&cursor, ws), 0u);
    const auto* entry = static_cast<const QdSessionEntry*>(cursor);
    const auto* data = static_cast<const unsigned char*>(entry->data);
    EXPECT_EQ(data[0], qdhost::SessionDirectory::kHeaderFill);
    // The record starts at an offset inside the entry's data; copying it out puts no demand on
    // that address's alignment.
    std::memcpy(&each, data + QD_SESSION_INFO_OFFSET, sizeof each);
  }
  void* last = cursor;
  // Past the last session the call answers nonzero and the cursor stays on the last entry, so the
  // end shows only in the status.
  EXPECT_NE(sd->nextSession(&cursor, ws), 0u);
  EXPECT_EQ(cursor, last);

  EXPECT_EQ(info[0].clientType, 3u);
  EXPECT_STREQ(info[0].userId, "alice");
  EXPECT_STREQ(info[0].machine, "pc-17");
  EXPECT_STREQ(info[0].command, "SELECT 1");
  EXPECT_EQ(info[1].clientType, 9u);
  // A user id too long for its field is cut to leave room for the terminating zero.
  EXPECT_EQ(std::string(info[1].userId), longUser.substr(0, sizeof info[1].userId - 1));

  cursor = nullptr;
  EXPECT_NE(sd->nextSession(&cursor, 0x999), 0u);
  EXPECT_EQ(cursor, nullptr);
  const std::uint32_t other = host.createWorkspace();
  host.sessions().add(other, {5, "bob", "pc-2", "load"});
  // Two sessions from the template plus the one added here.
  EXPECT_EQ(host.sessions().count(other), 3u);
}

}  // namespace
