// The free-storage entries. Every entry that can change a workspace's blocks
// holds the workspace's report section for its whole run (pools/locks.h);
// global handles go to the global pool, which locks for itself. The direct
// and soft variants set their workspace flag for the call and clear it when
// the call ends, also when a signal ends it.
//
// A handle that names nothing of ours (fs/handle_scope.h) is refused by every
// entry that needs the workspace, on the DirectErrors route with the code of
// the operation underneath (FSGET05, FSRLS03, FSRESIZE02); FSGETSOFT logs
// that code and answers null. The block queries use the handle only to tell
// the block's layout, so they refuse a null handle alone, with their code for
// a missing argument.
#include <cstring>

#include "diag/report.h"
#include "diag/stack_check.h"
#include "fs/fs_errors.h"
#include "fs/fs_ops.h"
#include "fs/handle_scope.h"
#include "global/btree_sizing.h"
#include "global/global_ops.h"
#include "module/fs_interface.h"
#include "pools/locks.h"
#include "services/imports.h"

namespace qdmm {

namespace {

void* FSGETFILL(QdHandle h, uint32_t n, uint16_t type, uint16_t zone, uint32_t fill) {
  void* block = FSGET(h, n, type, zone);
  if (block != nullptr) std::memset(block, static_cast<int>(fill & 0xFFu), n);
  return block;
}

// The copies refuse a handle that names nothing of ours before they look at
// the source, as FSGET would.
void* FSCOPY(QdHandle h, void* source, uint16_t zone) {
  if (resolveHandle(h).refused()) [[unlikely]] refuseHandle("FSGET05");
  const auto type = static_cast<uint16_t>(fsOTyp(h, source));
  const uint32_t n = fsOSize(h, source);
  void* copy = FSGET(h, n, type, zone);
  if (copy != nullptr) std::memcpy(copy, source, n);
  return copy;
}

void* FSCOPYDOUBLE(QdHandle h, void* source, uint16_t zone) {
  if (resolveHandle(h).refused()) [[unlikely]] refuseHandle("FSGET05");
  const auto type = static_cast<uint16_t>(fsOTyp(h, source));
  const uint32_t n = fsOSize(h, source);
  // Twice a size above 0x7FFFFFFF is answered by FSGET as no memory.
  const uint64_t doubled = uint64_t{n} * 2;
  const uint32_t size = doubled > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(doubled);
  void* copy = FSGETFILL(h, size, type, zone, 0);
  if (copy != nullptr) std::memcpy(copy, source, n);
  return copy;
}

// Without a record of ours (a global handle too) the signal takes the
// DirectErrors route.
void FSNOMEMORY(QdHandle h) { signalRoutedNoMemory(h, directRoute(recordOf(h)), QD_NOMEMORY_FS); }

uint32_t FSOSIZE(QdHandle h, void* block) {
  if (h == nullptr) [[unlikely]] refuseHandle("FSOSIZE04");
  return fsOSize(h, block);
}
int16_t FSOTYP(QdHandle h, void* block) {
  if (h == nullptr) [[unlikely]] refuseHandle("FSOSIZE04");
  return fsOTyp(h, block);
}
int16_t FSOZONE(QdHandle h, void* block) {
  if (h == nullptr) [[unlikely]] refuseHandle("FSOZONE01");
  return fsOZone(h, block);
}

uint16_t FSZONEZERO(QdHandle h) {
  // A global handle has no workspace record to take the handle from: the
  // handle itself is passed on. A handle that names nothing of ours is no
  // workspace zone-zero storage should hear of; the slot still answers 1.
  const HandleTarget target = resolveHandle(h);
  if (target.workspace != nullptr) {
    zoneZeroStorage()->workspaceCall(target.workspace->header.slotArray);
  } else if (target.global) {
    zoneZeroStorage()->workspaceCall(h);
  }
  return 1;
}

uint16_t FSSETTYP(QdHandle h, void* block, uint16_t type) {
  if (h == nullptr) [[unlikely]] refuseHandle("FSOSIZE04");
  return fsSetTyp(h, block, type);
}

void* FSGETDIRECT(QdHandle h, uint32_t n, uint16_t type, uint16_t zone) {
  WorkspaceFlagScope direct(h, &WorkspaceMemory::directErrors);
  return FSGET(h, n, type, zone);
}

void* FSGETFILLDIRECT(QdHandle h, uint32_t n, uint16_t type, uint16_t zone, uint32_t fill) {
  WorkspaceFlagScope direct(h, &WorkspaceMemory::directErrors);
  return FSGETFILL(h, n, type, zone, fill);
}

void FSRLSDIRECT(QdHandle h, void* block) {
  WorkspaceFlagScope direct(h, &WorkspaceMemory::directErrors);
  FSRLS(h, block);
}

int16_t FSMEMORYLOW(int16_t zone) { return fsMemoryLow(zone); }

void* FSGETSOFT(QdHandle h, uint32_t n, uint16_t type, uint16_t zone) {
  const HandleTarget target = resolveHandle(h);
  if (target.workspace == nullptr) [[unlikely]] {
    if (target.refused()) return softOrSignal(h, true, true, "FSGET05");
    waitForReport();
    return GlobalFSGET(ownerIdOf(h), n, type, zone, 1);
  }
  WorkspaceFlagScope soft(target.workspace, &WorkspaceMemory::softFailure);
  return FSGET(h, n, type, zone);
}

void FSREPORTSLOT(QdHandle h, const QdReportRequest* request) { FSREPORTREQUEST(h, request); }

QdStatus FSBTREESIZESLOT(uint32_t large, uint32_t small) { return FSBTREESIZE(large, small); }

}  // namespace

const QdFsInterface kFsInterface = {
    FSGET,        FSCOPY,      FSGETFILL,   FSNOMEMORY,      FSOSIZE,        FSOTYP,          FSOZONE,
    FSRLS,        FSZONEZERO,  FSSETTYP,    FSSTACKCHECK,    FSGETDIRECT,    FSGETFILLDIRECT, FSRLSDIRECT,
    FSMEMORYLOW,  FSGETSOFT,   FSREPORTSLOT, FSBTREESIZESLOT, FSCOPYDOUBLE,  FSRESIZE,
};

}  // namespace qdmm
