/*
 * Plays the module's side of the host interface with just enough behaviour for the host's tests.
 * modMain keeps the handle and host services in the shared g_state and registers three function
 * tables, through which the host then calls in. modResolve has to fill the imports before
 * modConstruct uses the workspace manager to get the module's slot. wsConstruct puts each
 * workspace's record in that slot, where wsValidate checks it and wsDestruct clears and frees it.
 * FSGET draws its blocks from the zone-zero storage import.
 */
#include "fake_module.h"

#include <cstdio>
#include <cstring>

namespace fake {
namespace {

State g_state;
// One per thread, so a test reads what its own last wsDestruct saw even while other threads
// destroy workspaces.
thread_local DestructView t_destructView;

// The order is binding: modResolve stores the interface for entry i in imports[i], and the code
// here fetches by number, 0 for the workspace manager, 4 for zone-zero storage and 6 for workspace
// errors.
const QdGuid kImports[QD_IMPORT_COUNT] = {
    QD_GUID_WORKSPACE_MANAGER, QD_GUID_IMPORT1,           QD_GUID_INTERFACE_IDENTITY,
    QD_GUID_MEMORY_UTILITIES,  QD_GUID_ZONE_ZERO_STORAGE, QD_GUID_CONFIG_SERVICE,
    QD_GUID_WORKSPACE_ERRORS,  QD_GUID_MODULE_DIRECTORY,  QD_GUID_DIRECT_ERRORS,
    QD_GUID_WORKSPACE_STATUS,  QD_GUID_SESSION_DIRECTORY, QD_GUID_STORAGE_CLASS_REGISTRY,
    QD_GUID_PERF_DATA_SERVICE,
};

const QdWorkspaceManager* wm() { return import<QdWorkspaceManager>(0); }

QdStatus modResolve(const QdResolver* resolver) {
  // Goes from the last import to the first. The storage class registry and the performance data
  // service may be missing and become null; any other failure is logged with its index and ends
  // the loop, leaving the lower ones untried.
  for (int i = QD_IMPORT_COUNT - 1; i >= 0; --i) {
    if (resolver->resolveImport(0, kImports[i], 1, &g_state.imports[i]) == 0) continue;
    if (i == QD_IMPORT_STORAGE_CLASS_REGISTRY || i == QD_IMPORT_PERF_DATA_SERVICE) {
      g_state.imports[i] = nullptr;
      continue;
    }
    char text[64];
    std::snprintf(text, sizeof text, "fake: import %d unresolved", i);
    log(text);
    return 1;
  }
  return 0;
}

QdStatus modNeedsInterface(QdGuid) { return 0; }

// An answer of 1 from wmAddMod counts as failure. The slot it stores is the index that every
// workspace function uses, so no workspace can be built before this.
QdStatus modConstruct() { return wm()->wmAddMod(g_state.handle, &g_state.moduleSlot) == 1 ? 1 : 0; }

QdStatus modListExports(const QdLister* lister) {
  if (lister->declareExport(g_state.handle, QD_GUID_FS_INTERFACE, 1, 1) == 1) return 1;
  return 0;
}

QdStatus modCheckImports(std::uint32_t handle) { return handle == g_state.handle ? 0 : 1; }

QdStatus modDestruct(std::uint32_t) { return wm()->wmDeleteMod(g_state.handle) == 1 ? 1 : 0; }

void* wsConstruct(std::uint32_t id, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  auto* record = static_cast<QdHandleHeader*>(wm()->wmAlloc(kRecordTag, 59, 4));
  // Leaves before the slots are taken, so there is nothing to release on this path.
  if (!record) return nullptr;
  void** slots = wm()->wmGetSlots(id);
  *record = QdHandleHeader{kRecordTag, id, slots, QD_HANDLE_KIND_WORKSPACE, {a, b, 0, c}};
  slots[g_state.moduleSlot] = record;
  // Each wmGetSlots is paired with one release; the host counts the uses still outstanding, and
  // the concurrency test expects 0.
  wm()->wmReleaseSlots(slots);
  return record;
}

QdStatus wsDestruct(std::uint32_t id) {
  std::uint32_t ids[64];
  const std::uint32_t count = wm()->wmListWorkspaces(ids, 64);
  // The view is taken while the record is still in its slot, so it shows what the host answers
  // about a workspace in the middle of its destruction.
  t_destructView.listed = false;
  for (std::uint32_t i = 0; i < count; ++i) t_destructView.listed |= ids[i] == id;
  t_destructView.modData = wm()->wmGetModData(id, g_state.handle);
  void** slots = wm()->wmGetSlots(id);
  void* record = slots[g_state.moduleSlot];
  // Cleared before the record is freed, so the slot never points to freed memory.
  slots[g_state.moduleSlot] = nullptr;
  wm()->wmReleaseSlots(slots);
  wm()->wmFree(record);
  return 0;
}

QdStatus wsValidate(std::uint32_t id) {
  // The id that stands for no workspace is valid without a lookup.
  if (id == QD_WORKSPACE_ID_NONE) return 0;
  void** slots = wm()->wmGetSlots(id);
  const auto* record = slots ? static_cast<const QdHandleHeader*>(slots[g_state.moduleSlot]) : nullptr;
  const bool valid = record && record->tag == kRecordTag && record->ownerId == id;
  // Released only after the record's fields have been read, and only if slots were obtained; an id
  // without slots ends up invalid.
  if (slots) wm()->wmReleaseSlots(slots);
  return valid ? 0 : 1;
}

void* FSGET(QdHandle h, std::uint32_t size, std::uint16_t type, std::uint16_t zone) {
  // Any zone but 0 raises a signal first; if signalError returns, the request is still served from
  // zone zero.
  if (zone != 0) import<QdWorkspaceErrors>(6)->signalError(h, "FSGET01");
  // Adds 8 bytes in front of the caller's data and rounds up to a multiple of 32: 24 bytes take
  // 32, 25 take 64, and 40 take 64 as well. The caller gets the address 8 bytes into the block.
  auto* block = static_cast<unsigned char*>(
      import<QdZoneZeroStorage>(4)->allocateBlock(h, (size + 8 + 31) & ~31u, type));
  return block ? block + 8 : nullptr;
}

QdStatus FSBTREESIZE(std::uint32_t large, std::uint32_t small) {
  g_state.btreeLarge = large;
  g_state.btreeSmall = small;
  return 0;
}

const QdModuleInterface kModuleInterface = {
    modMain, modResolve, modNeedsInterface, modConstruct, modListExports, modCheckImports, modDestruct,
};
const QdWorkspaceInterface kWorkspaceInterface = {wsConstruct, wsDestruct, wsValidate};

QdFsInterface makeFsInterface() {
  // Value-initialised, so every service not set below is a null pointer and must not be called.
  QdFsInterface fs{};
  fs.FSGET = FSGET;
  fs.FSBTREESIZE = FSBTREESIZE;
  return fs;
}
const QdFsInterface kFsInterface = makeFsInterface();

QdVersionRecord makeVersionRecord() {
  QdVersionRecord v{};
  v.interfaceId = QD_GUID_VERSION_RECORD;
  std::snprintf(v.moduleName, sizeof v.moduleName, "%s", kName);
  return v;
}
const QdVersionRecord kVersion = makeVersionRecord();

}  // namespace

State& state() { return g_state; }
// Resets the shared state only; each thread's destruct view keeps its last contents.
void reset() { g_state = State{}; }
const DestructView& lastDestructView() { return t_destructView; }

void log(const char* text) { g_state.host->logEvent(0, text, 3, kName); }

QdStatus modMain(std::uint32_t moduleHandle, const QdBootstrap* bootstrap,
                 const QdHostServices* host) {
  g_state.handle = moduleHandle;
  g_state.host = host;
  std::uint32_t unused = 0;
  void* registration = nullptr;
  if (bootstrap->getInterface(moduleHandle, &kVersion, &unused, &registration) != 0) return 1;
  g_state.registration = static_cast<const QdRegistration*>(registration);
  // Answers true when the registration was refused, so each line below reads as "if it failed,
  // give up".
  const auto reg = [&](const QdGuid& guid, std::size_t size, const void* table) {
    return g_state.registration->registerInterface(moduleHandle, guid, 1,
                                                   static_cast<std::uint16_t>(size), table) == 1;
  };
  if (reg(QD_GUID_MODULE_INTERFACE, sizeof kModuleInterface, &kModuleInterface)) return 1;
  if (reg(QD_GUID_WORKSPACE_INTERFACE, sizeof kWorkspaceInterface, &kWorkspaceInterface)) return 1;
  if (reg(QD_GUID_FS_INTERFACE, sizeof kFsInterface, &kFsInterface)) return 1;
  return 0;
}

QdStatus modverQuery(const char* key, char* buffer, std::uint32_t size) {
  // The size must exceed the name's length, because the terminator is copied too: a name of n
  // characters needs n + 1 bytes. An unknown key or a short buffer answers 1 and leaves the buffer
  // alone.
  if (std::strcmp(key, "MODULE_NAME") != 0 || size <= std::strlen(kName)) return 1;
  std::memcpy(buffer, kName, std::strlen(kName) + 1);
  return 0;
}

}  // namespace fake
