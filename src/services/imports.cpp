/*
 * Holds the module's shared state: the host pointer, the module handle and the import slots, with
 * the table that ties each imported service to its slot. The accessors in the header read the
 * slots that these records point at.
 */
#include "services/imports.h"

namespace qdmm {

const QdHostServices* g_host = nullptr;
uint32_t g_moduleHandle = 0;
const void* g_importSlots[QD_IMPORT_COUNT] = {};
uint16_t g_perfCounting = 0;

// Rows stand in ImportIndex order and each points at the slot of its own index, so a row, its
// enumerator and its slot must move together.
const ImportRecord kResArray[QD_IMPORT_COUNT] = {
    {QD_GUID_WORKSPACE_MANAGER, 1, &g_importSlots[kWorkspaceManager]},
    {QD_GUID_IMPORT1, 1, &g_importSlots[kImport1]},
    {QD_GUID_INTERFACE_IDENTITY, 1, &g_importSlots[kInterfaceIdentity]},
    {QD_GUID_MEMORY_UTILITIES, 1, &g_importSlots[kMemoryUtilities]},
    {QD_GUID_ZONE_ZERO_STORAGE, 1, &g_importSlots[kZoneZeroStorage]},
    {QD_GUID_CONFIG_SERVICE, 1, &g_importSlots[kConfigService]},
    {QD_GUID_WORKSPACE_ERRORS, 1, &g_importSlots[kWorkspaceErrors]},
    {QD_GUID_MODULE_DIRECTORY, 1, &g_importSlots[kModuleDirectory]},
    {QD_GUID_DIRECT_ERRORS, 1, &g_importSlots[kDirectErrors]},
    {QD_GUID_WORKSPACE_STATUS, 1, &g_importSlots[kWorkspaceStatus]},
    {QD_GUID_SESSION_DIRECTORY, 1, &g_importSlots[kSessionDirectory]},
    {QD_GUID_STORAGE_CLASS_REGISTRY, 1, &g_importSlots[kStorageClassRegistry]},
    {QD_GUID_PERF_DATA_SERVICE, 1, &g_importSlots[kPerfDataService]},
};

}  // namespace qdmm
