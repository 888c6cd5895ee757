// The module and workspace lifecycle entries.
#include <new>

#include "diag/leak_report.h"
#include "fs/workspace_memory.h"
#include "module/entry.h"
#include "module/setup.h"
#include "owner_chunks/chunk_assign.h"
#include "pools/locks.h"
#include "services/event_log.h"
#include "services/imports.h"
#include "store/size_index.h"

namespace qdmm {

uint32_t g_moduleSlot = 0;

namespace {

// Publishes or retires a workspace's record in the module's slot under
// registryLock, so that a full report in another thread either sees a live
// record or none.
void setModuleSlot(void** slots, WorkspaceMemory* record) {
  MutexGuard registry(g_locks.registryLock);
  slots[g_moduleSlot] = record;
}

// The record in a workspace's module slot, if it is one of ours: wsDestruct
// and wsValidate never read through an empty or foreign slot.
WorkspaceMemory* recordIn(void** slots) {
  auto* ws = static_cast<WorkspaceMemory*>(slots[g_moduleSlot]);
  if (ws == nullptr || ws->header.tag != kWorkspaceMemoryTag) return nullptr;
  return ws;
}

}  // namespace

QdStatus modConstruct() {
  if (GlobalConstructor() == 1) {
    logEvent("GlobalConstructor() failed");
    return 1;
  }
  if (workspaceManager()->wmAddMod(g_moduleHandle, &g_moduleSlot) == 1) {
    logEvent("wmAddMod() failed");
    return 1;
  }
  return 0;
}

QdStatus modDestruct(uint32_t reason) {
  bool unregisterFailed = false;
  if (workspaceManager()->wmDeleteMod(g_moduleHandle) == 1) {
    logEvent("wmDeleteMod() failed");
    if (reason != QD_DESTRUCT_REASON_FORCE) return 1;
    unregisterFailed = true;
  }
  if (GlobalDestructor() == 1) {
    logEvent("GlobalDestructor() failed");
    return 1;
  }
  return unregisterFailed ? 1 : 0;
}

void* wsConstruct(uint32_t workspaceId, uint32_t a, uint32_t b, uint32_t c) {
  const QdWorkspaceManager* wm = workspaceManager();
  void* storage = wm->wmAlloc(kWorkspaceMemoryTag, 59, 4);
  if (storage == nullptr) {
    logEventf("Workspace ws memory allocation failed for module: %X", g_moduleHandle);
    return nullptr;
  }
  auto* ws = new (storage) WorkspaceMemory{};
  ws->header.tag = kWorkspaceMemoryTag;
  ws->header.ownerId = workspaceId;
  ws->header.kind = QD_HANDLE_KIND_WORKSPACE;
  ws->header.words[0] = a;
  ws->header.words[1] = b;
  ws->header.words[3] = c;

  void** slots = wm->wmGetSlots(workspaceId);
  if (slots == nullptr) {
    // A workspace the manager does not know: no slot array to publish in.
    logEvent("Workspace constructor failed");
    ws->~WorkspaceMemory();
    wm->wmFree(storage);
    return nullptr;
  }
  if (recordIn(slots) != nullptr) {
    // The workspace already has its record: a second one would take the
    // slot and leave the first record's chunks with nobody to give them back.
    logEventf("Workspace ws memory already constructed for workspace: 0X%X", workspaceId);
    wm->wmReleaseSlots(slots);
    ws->~WorkspaceMemory();
    wm->wmFree(storage);
    return nullptr;
  }
  // The size index is made by the first walk at length (store/carve.h).
  ws->index = nullptr;
  ws->header.slotArray = slots;
  ws->store.chunks = nullptr;
  ws->directErrors = 0;
  ws->softFailure = 0;
  setModuleSlot(slots, ws);

  uint16_t ready;
  {
    SectionGuard section(ws->walkBusy);
    // Both node block sizes as FSBTREESIZE published them, or neither.
    const NodeBlocks nodes = btreeNodeBlocks();
    ready = InitFreeStorage(workspaceOwner(ws), nodes.large, nodes.small);
    if (ready == 0) ReleaseOwnerChunks(workspaceOwner(ws));
  }
  if (ready == 0) {
    logEvent("Workspace constructor failed");
    sizeindex::destroy(ws->index);
    setModuleSlot(slots, nullptr);
    wm->wmReleaseSlots(slots);
    ws->~WorkspaceMemory();
    wm->wmFree(storage);
    return nullptr;
  }
  ws->fsgetCount = 0;
  wm->wmReleaseSlots(slots);
  return ws;
}

QdStatus wsDestruct(uint32_t workspaceId) {
  const QdWorkspaceManager* wm = workspaceManager();
  void** slots = wm->wmGetSlots(workspaceId);
  if (slots == nullptr) return 0;  // an unknown workspace holds nothing of ours
  WorkspaceMemory* ws = recordIn(slots);
  if (ws == nullptr) {
    // No record of this module (its construction failed): nothing to give
    // back, and nothing to read through the empty slot.
    wm->wmReleaseSlots(slots);
    return 0;
  }
  uint16_t released;
  {
    SectionGuard section(ws->walkBusy);
    reportWorkspaceLeaks(ws);
    released = ReleaseOwnerChunks(workspaceOwner(ws));
  }
  // The chunks went back without their records: the index frees them all.
  sizeindex::destroy(ws->index);
  setModuleSlot(slots, nullptr);
  wm->wmReleaseSlots(slots);
  ws->~WorkspaceMemory();
  wm->wmFree(ws);
  if (released == 0) {
    logEvent("Workspace destructor failed");
    return 1;
  }
  return 0;
}

QdStatus wsValidate(uint32_t workspaceId) {
  if (workspaceId == QD_WORKSPACE_ID_NONE) return 0;
  const QdWorkspaceManager* wm = workspaceManager();
  void** slots = wm->wmGetSlots(workspaceId);
  if (slots == nullptr) return 1;  // an unknown workspace has no record of ours
  const auto* ws = static_cast<const WorkspaceMemory*>(slots[g_moduleSlot]);
  const bool valid = ws != nullptr && ws->header.tag == kWorkspaceMemoryTag && ws->header.ownerId == workspaceId;
  wm->wmReleaseSlots(slots);
  return valid ? 0 : 1;
}

}  // namespace qdmm
