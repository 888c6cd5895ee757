/*
 * Defines the storage behind the module's host pointer, handle and import table; each record pairs
 * an interface GUID with the address of the slot that importOf later reads.
 */
#include "services/imports.h"

namespace qdmm {

const QdHostServices* g_host = nullptr;
uint32_t g_moduleHandle = 0;
const void* g_importSlots[QD_IMPORT_COUNT] = {};
uint16_t g_perfCounting = 0;

// The GUID and slot index of a row must name the same interface, since importOf casts the slot
// unchecked. A row left out would still compile, leaving a zeroed last record with a null slot
// pointer.
const ImportRecord kResArray[QD_IMPORT_COUNT] = {
    {QD_GUID_WORKSPACE_MANAGER, 1, &g_importSlots[QD_IMPORT_WORKSPACE_MANAGER]},
    {QD_GUID_IMPORT1, 1, &g_importSlots[QD_IMPORT_IMPORT1]},
    {QD_GUID_INTERFACE_IDENTITY, 1, &g_importSlots[QD_IMPORT_INTERFACE_IDENTITY]},
    {QD_GUID_MEMORY_UTILITIES, 1, &g_importSlots[QD_IMPORT_MEMORY_UTILITIES]},
    {QD_GUID_ZONE_ZERO_STORAGE, 1, &g_importSlots[QD_IMPORT_ZONE_ZERO_STORAGE]},
    {QD_GUID_CONFIG_SERVICE, 1, &g_importSlots[QD_IMPORT_CONFIG_SERVICE]},
    {QD_GUID_WORKSPACE_ERRORS, 1, &g_importSlots[QD_IMPORT_WORKSPACE_ERRORS]},
    {QD_GUID_MODULE_DIRECTORY, 1, &g_importSlots[QD_IMPORT_MODULE_DIRECTORY]},
    {QD_GUID_DIRECT_ERRORS, 1, &g_importSlots[QD_IMPORT_DIRECT_ERRORS]},
    {QD_GUID_WORKSPACE_STATUS, 1, &g_importSlots[QD_IMPORT_WORKSPACE_STATUS]},
    {QD_GUID_SESSION_DIRECTORY, 1, &g_importSlots[QD_IMPORT_SESSION_DIRECTORY]},
    {QD_GUID_STORAGE_CLASS_REGISTRY, 1, &g_importSlots[QD_IMPORT_STORAGE_CLASS_REGISTRY]},
    {QD_GUID_PERF_DATA_SERVICE, 1, &g_importSlots[QD_IMPORT_PERF_DATA_SERVICE]},
};

}  // namespace qdmm
