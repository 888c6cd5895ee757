// The free-storage entries. Every entry that can change a workspace's blocks
// holds the workspace's report section for its whole run (pools/locks.h);
// global handles go to the global pool, which locks for itself. The direct
// and soft variants set their workspace flag for the call and clear it when
// the call ends, also when a signal ends it.
#include <cstring>

#include "diag/report.h"
#include "diag/stack_check.h"
#include "module/fs_interface.h"
#include "fs/fs_ops.h"
#include "global/global_ops.h"
#include "services/imports.h"
#include "global/btree_sizing.h"
#include "owners/chunk_assign.h"
#include "fs/handle_scope.h"
#include "pools/locks.h"

namespace qdmm {

namespace {

void* FSGETFILL(QdHandle h, uint32_t n, uint16_t type, uint16_t zone, uint32_t fill) {
  void* block = FSGET(h, n, type, zone);
  if (block != nullptr) std::memset(block, static_cast<int>(fill & 0xFFu), n);
  return block;
}

void* FSCOPY(QdHandle h, void* source, uint16_t zone) {
  const auto type = static_cast<uint16_t>(fsOTyp(h, source));
  const uint32_t n = fsOSize(h, source);
  void* copy = FSGET(h, n, type, zone);
  if (copy != nullptr) std::memcpy(copy, source, n);
  return copy;
}

void* FSCOPYDOUBLE(QdHandle h, void* source, uint16_t zone) {
  const auto type = static_cast<uint16_t>(fsOTyp(h, source));
  const uint32_t n = fsOSize(h, source);
  // Twice a size above 0x7FFFFFFF is answered by FSGET as no memory.
  const uint64_t doubled = uint64_t{n} * 2;
  const uint32_t size = doubled > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(doubled);
  void* copy = FSGETFILL(h, size, type, zone, 0);
  if (copy != nullptr) std::memcpy(copy, source, n);
  return copy;
}

void FSNOMEMORY(QdHandle h) { fsNoMemory(h); }
uint32_t FSOSIZE(QdHandle h, void* block) { return fsOSize(h, block); }
int16_t FSOTYP(QdHandle h, void* block) { return fsOTyp(h, block); }
int16_t FSOZONE(QdHandle h, void* block) { return fsOZone(h, block); }

uint16_t FSZONEZERO(QdHandle h) {
  // A global handle has no workspace record to take the handle from: the
  // handle itself is passed on.
  QdHandle workspace = isGlobalHandle(h) ? h : workspaceOf(h)->header.slotArray;
  zoneZeroStorage()->workspaceCall(workspace);
  return 1;
}

uint16_t FSSETTYP(QdHandle h, void* block, uint16_t type) { return fsSetTyp(h, block, type); }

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
  if (isGlobalHandle(h)) {
    waitForReport();
    return GlobalFSGET(ownerIdOf(h), n, type, zone, 1);
  }
  WorkspaceFlagScope soft(h, &WorkspaceMemory::softFailure);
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
