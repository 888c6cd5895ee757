// The workspace manager: workspaces, their slot arrays and module slots.
//
// Each workspace has an id (0x100, 0x101, ... in creation order) and a slot
// array of kSlotCount entries, host-owned. Entry 0 points at a host-owned
// QdHandleHeader {tag kHeaderTag, owner id = workspace id, slot array = the
// array, kind 1}, so the array's address is a valid workspace handle. wmAddMod
// gives each module an index (1, 2, ...) in every slot array; a module keeps
// its per-workspace record in that entry (the memory manager: its
// WorkspaceMemory, stored there by its wsConstruct).
//
// A workspace is listed by wmListWorkspaces and answered by wmGetModData from
// open() until beginClose(); wmGetSlots keeps answering until close(), so the
// module's wsDestruct can still reach the array. Host::createWorkspace and
// Host::destroyWorkspace drive these steps around the module's wsConstruct and
// wsDestruct.
//
// Also hands out global handles: one-entry slot arrays whose entry 0 points at
// a QdHandleHeader of kind 2 for an owner module, the handle other modules
// pass for blocks of the global pool.
//
// Thread-safe: one mutex, never held while anything calls into the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "qdhost/cue.h"
#include "qdmm/services.h"

namespace qdhost {

class WorkspaceManager {
 public:
  static constexpr std::uint32_t kFirstWorkspaceId = 0x100;
  static constexpr std::uint32_t kSlotCount = 64;
  // Tag of the host's own workspace header: its size.
  static constexpr std::uint32_t kHeaderTag = sizeof(QdHandleHeader);
  // The fixed words of a global handle's header, as in the module's own.
  static constexpr std::uint32_t kGlobalHeaderTag = 32;
  // wmAlloc fills fresh storage with this byte, so a record field the module
  // forgets to initialise shows up as 0xA5A5... instead of a lucky zero.
  static constexpr unsigned char kFreshFill = 0xA5;

  WorkspaceManager();
  ~WorkspaceManager();
  WorkspaceManager(const WorkspaceManager&) = delete;
  WorkspaceManager& operator=(const WorkspaceManager&) = delete;

  // The table the module imports.
  const QdWorkspaceManager* table() const { return &table_; }

  // --- Host side -------------------------------------------------------

  // Makes a workspace with a fresh id and an empty slot array (entry 0 set)
  // and lists it.
  std::uint32_t open();
  // Stops listing the workspace; wmGetModData answers null for it from now
  // on. False for an unknown or already closing id.
  bool beginClose(std::uint32_t id);
  // Forgets the workspace and frees its slot array, or, after
  // keepClosedSlotArrays, keeps the array until the manager goes, with
  // entry 0 still naming the header and every module slot emptied.
  void close(std::uint32_t id);
  // From now on close keeps each closed workspace's slot array: a handle
  // used after its workspace closed (a caller's mistake) then reads an
  // array that names no module record (the memory manager refuses it on
  // the DirectErrors route, as for a workspace whose wsDestruct has run)
  // instead of freed memory. Costs the array and header, about 560 bytes,
  // per closed workspace until the manager goes. The C interface
  // (qdhost.h) turns it on; off by default, for hosts that open and close
  // workspaces without end.
  void keepClosedSlotArrays();

  // The workspace's handle (its slot array), or null.
  QdHandle handle(std::uint32_t id) const;
  // The header entry 0 of the workspace's slot array points at, or null.
  const QdHandleHeader* header(std::uint32_t id) const;
  // Listed workspaces, in id order.
  std::vector<std::uint32_t> activeIds() const;
  // The slot index wmAddMod gave this module.
  std::optional<std::uint32_t> moduleSlot(std::uint32_t moduleHandle) const;

  // The global handle of an owner module; the same array on every call.
  QdHandle globalHandle(std::uint32_t ownerModuleId);

  // wmGetSlots calls not yet matched by wmReleaseSlots (0 when balanced).
  std::int64_t outstandingSlotUses() const;
  // wmReleaseSlots calls with an array that wmGetSlots never handed out.
  std::uint64_t strayReleases() const;
  // wmAlloc storage not yet given back with wmFree.
  std::size_t liveAllocations() const;
  // wmFree calls with an address that is not live wmAlloc storage (double or
  // foreign releases); such storage is left alone.
  std::uint64_t strayFrees() const;

  // Scripted answers: wmAddMod and wmDeleteMod (1 = fail, nothing done;
  // other values returned after the normal work), wmAlloc (any = null).
  Cue& addModCue() { return addModCue_; }
  Cue& deleteModCue() { return deleteModCue_; }
  Cue& allocCue() { return allocCue_; }

  // --- The operations behind the table ---------------------------------

  QdStatus addMod(std::uint32_t moduleHandle, std::uint32_t* moduleSlot);
  void* alloc(std::uint32_t size, std::uint32_t a, std::uint32_t b);
  void free(void* p);
  void* getModData(std::uint32_t workspaceId, std::uint32_t moduleHandle);
  void** getSlots(std::uint32_t workspaceId);
  void releaseSlots(void** slots);
  QdStatus deleteMod(std::uint32_t moduleHandle);
  std::uint32_t listWorkspaces(std::uint32_t* ids, std::uint32_t capacity);

 private:
  struct Workspace {
    std::uint32_t id = 0;
    bool listed = true;
    QdHandleHeader header{};
    std::unique_ptr<void*[]> slots;
  };
  struct GlobalHandle {
    QdHandleHeader header{};
    void* slots[1] = {};
  };

  QdWorkspaceManager table_{};
  mutable std::mutex mutex_;
  std::uint32_t nextId_ = kFirstWorkspaceId;
  std::map<std::uint32_t, std::unique_ptr<Workspace>> workspaces_;
  std::unordered_map<void**, std::uint32_t> bySlots_;
  std::map<std::uint32_t, std::uint32_t> moduleSlots_;  // module handle -> slot index
  std::uint32_t nextModuleSlot_ = 1;
  std::unordered_map<void*, std::uint32_t> allocations_;  // wmAlloc storage -> size
  std::map<std::uint32_t, std::unique_ptr<GlobalHandle>> globalHandles_;
  bool keepClosed_ = false;
  std::vector<std::unique_ptr<Workspace>> closed_;  // with keepClosed_: every closed workspace
  std::int64_t slotUses_ = 0;
  std::uint64_t strayReleases_ = 0;
  std::uint64_t strayFrees_ = 0;
  Cue addModCue_, deleteModCue_, allocCue_;
};

}  // namespace qdhost
