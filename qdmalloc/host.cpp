/*
 * Supplies the tables of function pointers through which the memory manager module calls its host,
 * takes the module through start-up, and ends the process when something goes wrong. startModule
 * hands the module a bootstrap table; by way of it the module reaches registerInterface and leaves
 * its own tables here, and the later steps are called through those. The tables and the handle are
 * static objects without a lock: malloc.cpp lets a single thread run startModule, and the others
 * wait until it is done.
 */
#include "host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "options.h"
#include "seams/malloc.h"

namespace qdmalloc {

// Not atomic itself: malloc.cpp publishes it with its release store of kReady, and callers load
// that state with acquire before they use the pointer.
const QdFsInterface* g_fs = nullptr;
std::atomic<uint64_t> g_lowMemoryEpisodes{0};

namespace {

// Given to modMain and modCheckImports, and recognised again by moduleName, so the three must
// agree on it.
constexpr uint32_t kModuleHandle = 1;
// The node sizes the server gives FSBTREESIZE at start-up.
constexpr uint32_t kLargeNodeSize = 100;
constexpr uint32_t kSmallNodeSize = 40;

QdHandleHeader g_handleHeader;
// g_handle points at this slot, the slot at g_handleHeader, and the header back at the slot array.
// The slot stays null until the end of startModule.
void* g_handleSlots[1];

const QdModuleInterface* g_moduleInterface = nullptr;

// --- the tables --------------------------------------------------------------

// An entry the module is not expected to call: a fault of this host.
void unexpectedEntry() { stopProgram("the memory manager called a host entry this library does not offer", ""); }

// Every entry of a table left empty becomes unexpectedEntry.
template <class Table>
void fillPlaceholders(Table& table) {
  // The table is walked as an array of function pointers, so it may hold nothing but entries of
  // that size. Only null entries are replaced; those already set stay.
  static_assert(sizeof(Table) % sizeof(QdPlaceholder) == 0);
  auto* entries = reinterpret_cast<QdPlaceholder*>(&table);
  for (size_t i = 0; i < sizeof(Table) / sizeof(QdPlaceholder); ++i)
    if (entries[i] == nullptr) entries[i] = unexpectedEntry;
}

// Host object.
void logEvent(uint32_t, const char* text, uint32_t, const char* source) {
  // Without a text there is nothing to classify or print.
  if (text == nullptr) return;
  // A soft path of the module met a fault (damage, a block that is not
  // in use): it logs the code and answers null, which the C interface
  // could only pass on as "no memory".
  if (std::strncmp(text, "system error ", 13) == 0) stopProgram("the memory manager found a fault:", text);
  // The module's notice on entering the low state of a chunk class, once
  // per episode ("Temporary memory is low"; its end says "no longer low").
  const size_t n = std::strlen(text);
  // The suffix is 14 characters long. "Temporary memory is low" has 23, so the comparison starts
  // at index 9 and matches; a text ending in "no longer low" differs there and is not counted.
  if (n > 14 && std::strcmp(text + n - 14, " memory is low") == 0) g_lowMemoryEpisodes.fetch_add(1);
  // A longer line is cut to 767 characters and still terminated.
  char line[768];
  std::snprintf(line, sizeof line, "qdmalloc: %s: %s", source != nullptr ? source : "?", text);
  writeLine(g_options.logFd, line);
}

// Registration: the four tables the module registers.
const QdFsInterface* g_registeredFs = nullptr;
// Keeps the address, not a copy, of the two tables this host calls; other tables are accepted and
// ignored. The FS table waits in g_registeredFs, so that g_fs stays null if a later step fails.
QdStatus registerInterface(uint32_t, QdGuid guid, uint16_t, uint16_t, const void* table) {
  if (qdGuidEqual(guid, QD_GUID_MODULE_INTERFACE)) g_moduleInterface = static_cast<const QdModuleInterface*>(table);
  if (qdGuidEqual(guid, QD_GUID_FS_INTERFACE)) g_registeredFs = static_cast<const QdFsInterface*>(table);
  return 0;
}
QdRegistration g_registration{registerInterface};

// Whatever interface or version is asked for, the answer is the registration table.
QdStatus getInterface(uint32_t, const QdVersionRecord*, uint32_t*, void** outInterface) {
  *outInterface = &g_registration;
  return 0;
}
QdBootstrap g_bootstrap{getInterface};

QdStatus declareExport(uint32_t, QdGuid, uint16_t, uint32_t) { return 0; }

// RESARRAY[0]: the workspace manager. The program has no sessions: the
// module gets a slot and is never asked to make a workspace.
QdStatus wmAddMod(uint32_t, uint32_t* moduleSlot) {
  *moduleSlot = 1;
  return 0;
}
// These empty answers are entered in the table on purpose: an entry left null would become
// unexpectedEntry and stop the program when called.
void* wmAlloc(uint32_t, uint32_t, uint32_t) { return nullptr; }
void wmFree(void*) {}
void* wmGetModData(uint32_t, uint32_t) { return nullptr; }
void** wmGetSlots(uint32_t) { return nullptr; }
void wmReleaseSlots(void**) {}
QdStatus wmDeleteMod(uint32_t) { return 0; }
uint32_t wmListWorkspaces(uint32_t*, uint32_t) { return 0; }

// Here 1 means equal, unlike the entries where 0 means success.
QdStatus sameInterface(QdGuid a, QdGuid b) { return qdGuidEqual(a, b) ? 1 : 0; }
// memmove, so source and destination may overlap.
void moveBytes(void* destination, const void* source, uint32_t count) { std::memmove(destination, source, count); }
void workspaceCall(QdHandle) {}
void* allocateBlock(QdHandle, uint32_t, uint32_t) { return nullptr; }

QdStatus queryFlag() { return 0; }
// An answer other than QD_CONFIG_FOUND is passed on before type and size are looked at. *size is
// the buffer's capacity on entry and the bytes written on return: 8 comes back as 4, while 2 is
// answered with 3 and left as it was.
uint32_t readValue(const char* section, const char* key, void* buffer, uint32_t* size, uint32_t type) {
  uint32_t value = 0;
  const uint32_t answer = readConfigValue(section, key, &value);
  if (answer != QD_CONFIG_FOUND) return answer;
  if (type != QD_CONFIG_TYPE_INT32) return 5;                                       // a type it does not hold
  if (size == nullptr || *size < sizeof value || buffer == nullptr) return 3;        // too small
  std::memcpy(buffer, &value, sizeof value);
  *size = sizeof value;
  return QD_CONFIG_FOUND;
}

// Does not return, so the text may live in this frame. Ordinary exhaustion does not come here,
// since malloc.cpp asks with FSGETSOFT, which answers null.
void signalNoMemory(QdHandle, uint32_t value) {
  char text[64];
  std::snprintf(text, sizeof text, "(signal value %u)", value);
  stopProgram("the memory manager signalled no memory", text);
}
void signalError(QdHandle, const char* code) { stopProgram("the memory manager refused a call:", code); }
void raiseError(const char* code, uint32_t) { stopProgram("the memory manager refused a call:", code); }
void raiseNoMemory(uint32_t value) { signalNoMemory(nullptr, value); }

// A name too long for the buffer is cut and terminated: size 4 gives "qdm".
void moduleName(uint32_t moduleHandle, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return;
  std::snprintf(buffer, size, "%s", moduleHandle == kModuleHandle ? "qdmemmgr" : "C program");
}
QdStatus workspaceFlag(QdHandle) { return 0; }
QdStatus nextSession(void**, uint32_t) { return 1; }

// The empty initialisers make each entry null, which is how fillPlaceholders finds the ones nobody
// set. The module is given addresses inside g_services, so it must last as long as the process.
struct Services {
  QdWorkspaceManager workspaceManager{};
  QdImport1 import1{};
  QdInterfaceIdentity identity{};
  QdMemoryUtilities memory{};
  QdZoneZeroStorage zoneZero{};
  QdConfigService config{};
  QdWorkspaceErrors workspaceErrors{};
  QdModuleDirectory modules{};
  QdDirectErrors directErrors{};
  QdWorkspaceStatus workspaceStatus{};
  QdSessionDirectory sessions{};
  QdHostServices host{};
  QdResolver resolver{};
  QdLister lister{};
};
Services g_services;

struct Provided {
  QdGuid guid;
  const void* table;
};
// The host object, resolver and lister have no row: startModule passes them to the module
// directly.
Provided g_provided[11];

// On a miss *slot is left untouched, and only the result tells.
QdStatus resolveImport(uint32_t, QdGuid guid, uint16_t, const void** slot) {
  for (const Provided& p : g_provided) {
    if (!qdGuidEqual(p.guid, guid)) continue;
    *slot = p.table;
    return 0;
  }
  return 1;  // the two optional imports are not offered
}

void fillTables() {
  Services& s = g_services;
  s.workspaceManager.wmAddMod = wmAddMod;
  s.workspaceManager.wmAlloc = wmAlloc;
  s.workspaceManager.wmFree = wmFree;
  s.workspaceManager.wmGetModData = wmGetModData;
  s.workspaceManager.wmGetSlots = wmGetSlots;
  s.workspaceManager.wmReleaseSlots = wmReleaseSlots;
  s.workspaceManager.wmDeleteMod = wmDeleteMod;
  s.workspaceManager.wmListWorkspaces = wmListWorkspaces;
  s.identity.sameInterface = sameInterface;
  s.memory.moveBytes = moveBytes;
  s.zoneZero.workspaceCall = workspaceCall;
  s.zoneZero.allocateBlock = allocateBlock;
  s.config.queryFlag = queryFlag;
  s.config.readValue = readValue;
  s.workspaceErrors.signalNoMemory = signalNoMemory;
  s.workspaceErrors.signalError = signalError;
  s.modules.moduleName = moduleName;
  s.directErrors.raiseError = raiseError;
  s.directErrors.raiseNoMemory = raiseNoMemory;
  s.workspaceStatus.workspaceFlag = workspaceFlag;
  s.sessions.nextSession = nextSession;
  s.host.logEvent = logEvent;
  s.resolver.resolveImport = resolveImport;
  s.lister.declareExport = declareExport;
  fillPlaceholders(s.workspaceManager);
  // No entry of import1 is set above, so a call to any of them stops the program.
  fillPlaceholders(s.import1);
  fillPlaceholders(s.identity);
  fillPlaceholders(s.memory);
  fillPlaceholders(s.zoneZero);
  fillPlaceholders(s.config);
  fillPlaceholders(s.workspaceErrors);
  fillPlaceholders(s.modules);
  fillPlaceholders(s.directErrors);
  fillPlaceholders(s.workspaceStatus);
  fillPlaceholders(s.sessions);
  fillPlaceholders(s.host);
  fillPlaceholders(s.resolver);
  fillPlaceholders(s.lister);
  // A new import needs a row here and the larger count in g_provided as well, because the copy
  // takes its size from this array.
  const Provided provided[11] = {
      {QD_GUID_WORKSPACE_MANAGER, &s.workspaceManager}, {QD_GUID_IMPORT1, &s.import1},
      {QD_GUID_INTERFACE_IDENTITY, &s.identity},        {QD_GUID_MEMORY_UTILITIES, &s.memory},
      {QD_GUID_ZONE_ZERO_STORAGE, &s.zoneZero},          {QD_GUID_CONFIG_SERVICE, &s.config},
      {QD_GUID_WORKSPACE_ERRORS, &s.workspaceErrors},    {QD_GUID_MODULE_DIRECTORY, &s.modules},
      {QD_GUID_DIRECT_ERRORS, &s.directErrors},          {QD_GUID_WORKSPACE_STATUS, &s.workspaceStatus},
      {QD_GUID_SESSION_DIRECTORY, &s.sessions},
  };
  std::memcpy(g_provided, provided, sizeof provided);
}

// Always false, so that startModule can report and leave in one statement; malloc.cpp then stops
// the program.
bool failed(const char* step, QdStatus status) {
  char line[128];
  std::snprintf(line, sizeof line, "qdmalloc: the memory manager did not start: %s answered %u", step, status);
  writeLine(2, line);
  return false;
}

}  // namespace

QdHandle g_handle = g_handleSlots;

bool startModule() {
  // Options come first, because the module can read configuration values and log events from
  // modMain on.
  readOptions();
  fillTables();
  if (const QdStatus r = qdmm::malloc_seam::modMain(kModuleHandle, &g_bootstrap, &g_services.host); r != 0)
    return failed("modMain", r);
  // modMain can answer 0 without having registered both tables, and the steps below call through
  // them.
  if (g_moduleInterface == nullptr || g_registeredFs == nullptr) return failed("modMain (no tables registered)", 1);
  if (const QdStatus r = g_moduleInterface->modResolve(&g_services.resolver); r != 0) return failed("modResolve", r);
  if (const QdStatus r = g_moduleInterface->modListExports(&g_services.lister); r != 0)
    return failed("modListExports", r);
  if (const QdStatus r = g_moduleInterface->modCheckImports(kModuleHandle); r != 0)
    return failed("modCheckImports", r);
  if (const QdStatus r = g_moduleInterface->modConstruct(); r != 0) return failed("modConstruct", r);
  if (const QdStatus r = g_registeredFs->FSBTREESIZE(kLargeNodeSize, kSmallNodeSize); r != 0)
    return failed("FSBTREESIZE", r);
  g_handleHeader = QdHandleHeader{32, kClientOwner, g_handleSlots, QD_HANDLE_KIND_GLOBAL, {8, 0, 0, 0}};
  g_handleSlots[0] = &g_handleHeader;
  // Set last, so a non-null g_fs means that each step succeeded and the handle is filled in.
  g_fs = g_registeredFs;
  return true;
}

void stopProgram(const char* what, const char* detail) {
  char line[768];
  std::snprintf(line, sizeof line, "qdmalloc: %s %s", what, detail);
  writeLine(2, line);
  const char* stopped = "qdmalloc: the program was stopped, so that the heap is not damaged further";
  writeLine(2, stopped);
  // When the log is stderr itself, the two lines are already there and would appear twice.
  if (g_options.logFd != 2) {
    writeLine(g_options.logFd, line);
    writeLine(g_options.logFd, stopped);
  }
  std::abort();
}

}  // namespace qdmalloc
