// Module-wide identity and the imported services (RESARRAY).
//
// modMain fills the host pointer and the module handle; modResolve fills the
// thirteen import slots. Both stay valid for the module's life, so every
// other part of the module reads them without a lock.
#pragma once

#include <cstdint>

#include "qdmm/qdmm.h"

namespace qdmm {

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
inline const Table* importOf(QdImportIndex i) {
  return static_cast<const Table*>(g_importSlots[i]);
}
inline const QdWorkspaceManager* workspaceManager() { return importOf<QdWorkspaceManager>(QD_IMPORT_WORKSPACE_MANAGER); }
inline const QdInterfaceIdentity* interfaceIdentity() { return importOf<QdInterfaceIdentity>(QD_IMPORT_INTERFACE_IDENTITY); }
inline const QdMemoryUtilities* memoryUtilities() { return importOf<QdMemoryUtilities>(QD_IMPORT_MEMORY_UTILITIES); }
inline const QdZoneZeroStorage* zoneZeroStorage() { return importOf<QdZoneZeroStorage>(QD_IMPORT_ZONE_ZERO_STORAGE); }
inline const QdConfigService* configService() { return importOf<QdConfigService>(QD_IMPORT_CONFIG_SERVICE); }
inline const QdWorkspaceErrors* workspaceErrors() { return importOf<QdWorkspaceErrors>(QD_IMPORT_WORKSPACE_ERRORS); }
inline const QdModuleDirectory* moduleDirectory() { return importOf<QdModuleDirectory>(QD_IMPORT_MODULE_DIRECTORY); }
inline const QdDirectErrors* directErrors() { return importOf<QdDirectErrors>(QD_IMPORT_DIRECT_ERRORS); }
inline const QdWorkspaceStatus* workspaceStatus() { return importOf<QdWorkspaceStatus>(QD_IMPORT_WORKSPACE_STATUS); }
inline const QdSessionDirectory* sessionDirectory() { return importOf<QdSessionDirectory>(QD_IMPORT_SESSION_DIRECTORY); }
inline const QdStorageClassRegistry* storageClassRegistry() { return importOf<QdStorageClassRegistry>(QD_IMPORT_STORAGE_CLASS_REGISTRY); }
inline const QdPerfDataService* perfDataService() { return importOf<QdPerfDataService>(QD_IMPORT_PERF_DATA_SERVICE); }

// 1 while the performance resource is registered (set-up registers it with
// the optional PerfDataService): successful workspace FSGETs are counted in
// their workspace's fsgetCount.
extern uint16_t g_perfCounting;

}  // namespace qdmm
