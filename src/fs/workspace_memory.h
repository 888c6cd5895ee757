// WorkspaceMemory: this module's record in every workspace's slot array, and
// the handle helpers that tell a workspace handle from a global one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qdmm/records.h"
#include "store/free_list.h"
#include "store/owner.h"

namespace qdmm {

constexpr uint32_t kWorkspaceMemoryTag = 288;

struct WorkspaceMemory {
  QdHandleHeader header;          // tag 288, workspace id, slot array, kind 1, constructor words
  FreeStore store;                // listHeads, rovers, zones, chunks
  int16_t directErrors;           // 1 while a direct variant runs: errors go to DirectErrors
  int16_t softFailure;            // 1 while FSGETSOFT runs: errors logged, null returned
  std::atomic<uint32_t> walkBusy; // report section of this workspace (pools/locks.h)
  uint64_t fsgetCount;            // successful FSGETs while perfCounting is set
  sizeindex::SizeIndex* index;    // the size index of the free lists; null until the first walk at length
};

static_assert(offsetof(WorkspaceMemory, header) == 0);
static_assert(offsetof(WorkspaceMemory, store) == 40);
static_assert(offsetof(FreeStore, rover) == 128);
static_assert(offsetof(FreeStore, zones) == 160);
static_assert(offsetof(FreeStore, chunks) == 216);
static_assert(offsetof(WorkspaceMemory, directErrors) == 264);
static_assert(offsetof(WorkspaceMemory, softFailure) == 266);
static_assert(offsetof(WorkspaceMemory, fsgetCount) == 272);
static_assert(offsetof(WorkspaceMemory, index) == 280);
static_assert(sizeof(WorkspaceMemory) <= kWorkspaceMemoryTag, "WorkspaceMemory fits its 288 bytes");

// Set by wmAddMod: this module's index in every workspace's slot array.
extern uint32_t g_moduleSlot;

inline const QdHandleHeader* headerOf(QdHandle h) { return static_cast<const QdHandleHeader*>(h[0]); }
inline bool isGlobalHandle(QdHandle h) { return headerOf(h)->kind == QD_HANDLE_KIND_GLOBAL; }
inline uint32_t ownerIdOf(QdHandle h) { return headerOf(h)->ownerId; }
inline WorkspaceMemory* workspaceOf(QdHandle h) { return static_cast<WorkspaceMemory*>(h[g_moduleSlot]); }
inline block::Layout layoutOf(QdHandle h) { return isGlobalHandle(h) ? block::kGlobalLayout : block::kWorkspaceLayout; }

// A workspace as an owner: no lock (one thread at a time serves it), its
// report section, the workspace header layout, its id on its descriptors.
inline Owner workspaceOwner(WorkspaceMemory* ws) {
  return Owner{&ws->store, &ws->walkBusy, nullptr, block::kWorkspaceLayout,
               static_cast<int32_t>(ws->header.ownerId), ws->header.slotArray, &ws->index, 0};
}

}  // namespace qdmm
