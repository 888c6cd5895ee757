// Module-wide identity and the imported services (RESARRAY).
//
// modMain fills the host pointer and the module handle; modResolve fills the
// thirteen import slots. Both stay valid for the module's life, so every
// other part of the module reads them without a lock.
#pragma once

#include <cstdint>

#include "qdmm/qdmm.h"

namespace qdmm {

// Index of each import in RESARRAY.
enum ImportIndex : int {
  kWorkspaceManager = 0,
  kImport1 = 1,
  kInterfaceIdentity = 2,
  kMemoryUtilities = 3,
  kZoneZeroStorage = 4,
  kConfigService = 5,
  kWorkspaceErrors = 6,
  kModuleDirectory = 7,
  kDirectErrors = 8,
  kWorkspaceStatus = 9,
  kSessionDirectory = 10,
  kStorageClassRegistry = 11,  // optional
  kPerfDataService = 12,       // optional
};

struct ImportRecord {
  QdGuid guid;
  uint16_t version;
  const void** slot;
};

// The thirteen import records in index order; all versions are 1.
extern const ImportRecord kResArray[QD_IMPORT_COUNT];
// The slots the records point at: null until resolved.
extern const void* g_importSlots[QD_IMPORT_COUNT];

// Set by modMain.
extern const QdHostServices* g_host;
extern uint32_t g_moduleHandle;

template <class Table>
inline const Table* importOf(ImportIndex i) {
  return static_cast<const Table*>(g_importSlots[i]);
}
inline const QdWorkspaceManager* workspaceManager() { return importOf<QdWorkspaceManager>(kWorkspaceManager); }
inline const QdInterfaceIdentity* interfaceIdentity() { return importOf<QdInterfaceIdentity>(kInterfaceIdentity); }
inline const QdMemoryUtilities* memoryUtilities() { return importOf<QdMemoryUtilities>(kMemoryUtilities); }
inline const QdZoneZeroStorage* zoneZeroStorage() { return importOf<QdZoneZeroStorage>(kZoneZeroStorage); }
inline const QdConfigService* configService() { return importOf<QdConfigService>(kConfigService); }
inline const QdWorkspaceErrors* workspaceErrors() { return importOf<QdWorkspaceErrors>(kWorkspaceErrors); }
inline const QdModuleDirectory* moduleDirectory() { return importOf<QdModuleDirectory>(kModuleDirectory); }
inline const QdDirectErrors* directErrors() { return importOf<QdDirectErrors>(kDirectErrors); }
inline const QdWorkspaceStatus* workspaceStatus() { return importOf<QdWorkspaceStatus>(kWorkspaceStatus); }
inline const QdSessionDirectory* sessionDirectory() { return importOf<QdSessionDirectory>(kSessionDirectory); }
inline const QdStorageClassRegistry* storageClassRegistry() { return importOf<QdStorageClassRegistry>(kStorageClassRegistry); }
inline const QdPerfDataService* perfDataService() { return importOf<QdPerfDataService>(kPerfDataService); }

// 1 while the performance resource is registered (set-up registers it with
// the optional PerfDataService): successful workspace FSGETs are counted in
// their workspace's fsgetCount.
extern uint16_t g_perfCounting;

}  // namespace qdmm
