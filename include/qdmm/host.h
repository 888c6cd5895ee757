/* Tables of the module manager and the host object, as the module calls them. */
#ifndef QDMM_HOST_H
#define QDMM_HOST_H

#include "abi.h"
#include "guid.h"
#include "records.h"

QD_BEGIN_C

/* modMain's second argument. */
typedef struct QdBootstrap {
  /* moduleHandle, &VersionRecord, &out32 (zeroed before, never read),
   * &outRegistration (zeroed before) -> 0 = success, *outRegistration holds
   * the registration interface (a QdRegistration*). */
  QdStatus (*getInterface)(uint32_t moduleHandle, const QdVersionRecord* version,
                           uint32_t* outValue, void** outInterface);
} QdBootstrap;

/* The registration interface returned by getInterface. */
typedef struct QdRegistration {
  /* moduleHandle, GUID, version, byte size of the table, table -> exactly 1 = failure. */
  QdStatus (*registerInterface)(uint32_t moduleHandle, QdGuid guid, uint16_t version,
                                uint16_t size, const void* table);
} QdRegistration;

/* The table given to modResolve. */
typedef struct QdResolver {
  QdPlaceholder entry0;
  QdPlaceholder entry1;
  /* 0, GUID, version, address of the import slot -> 0 = the slot now holds
   * the provider's table; nonzero = not available. */
  QdStatus (*resolveImport)(uint32_t zero, QdGuid guid, uint16_t version, const void** slot);
} QdResolver;

/* The table given to modListExports. */
typedef struct QdLister {
  QdPlaceholder entry0;
  /* moduleHandle, GUID, version, 1 on the last call -> exactly 1 = failure. */
  QdStatus (*declareExport)(uint32_t moduleHandle, QdGuid guid, uint16_t version, uint32_t last);
} QdLister;

/* The host object (modMain's third argument). Every event-log line of the
 * module is logEvent(0, text, 3, "Memory Mgr"). */
typedef struct QdHostServices {
  QdPlaceholder entry0;
  QdPlaceholder entry1;
  void (*logEvent)(uint32_t zero, const char* text, uint32_t three, const char* source);
} QdHostServices;

QD_STATIC_ASSERT(offsetof(QdResolver, resolveImport) == QD_ENTRY(2), "resolveImport is entry 2");
QD_STATIC_ASSERT(offsetof(QdLister, declareExport) == QD_ENTRY(1), "declareExport is entry 1");
QD_STATIC_ASSERT(offsetof(QdHostServices, logEvent) == QD_ENTRY(2), "logEvent is entry 2");

QD_END_C

#endif
