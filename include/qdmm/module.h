/* The module's entry points and its lifecycle tables. */
#ifndef QDMM_MODULE_H
#define QDMM_MODULE_H

#include "abi.h"
#include "guid.h"
#include "host.h"

QD_BEGIN_C

/* The two exported symbols of libqdmemmgr.so. */
typedef QdStatus (*QdModMainFn)(uint32_t moduleHandle, const QdBootstrap* bootstrap,
                                const QdHostServices* host);
/* key, buffer, buffer size -> 0 written, 1 unknown key or does not fit. */
typedef QdStatus (*QdModverQueryFn)(const char* key, char* buffer, uint32_t size);

/* ModuleInterface: GUID 3A79E0A0-322A-1069-8510-0000F60E0DB6, version 1, 7 entries. */
typedef struct QdModuleInterface {
  QdModMainFn modMain;
  QdStatus (*modResolve)(const QdResolver* resolver);     /* 0 all required resolved, 1 failure */
  QdStatus (*modNeedsInterface)(QdGuid guid);             /* 1 needed, 0 not */
  QdStatus (*modConstruct)(void);                         /* 0 ready, 1 failure */
  QdStatus (*modListExports)(const QdLister* lister);     /* 0 success, 1 refused */
  QdStatus (*modCheckImports)(uint32_t moduleHandle);     /* 0 all required filled, 1 not */
  QdStatus (*modDestruct)(uint32_t reason);               /* reason 6: tear down regardless */
} QdModuleInterface;

/* WorkspaceInterface: GUID 79BB2A60-144F-1069-84EA-0000F60E0DB6, version 1, 3 entries. */
typedef struct QdWorkspaceInterface {
  void* (*wsConstruct)(uint32_t workspaceId, uint32_t a, uint32_t b, uint32_t c);
  QdStatus (*wsDestruct)(uint32_t workspaceId);           /* 0 done, 1 failure */
  QdStatus (*wsValidate)(uint32_t workspaceId);           /* 0 valid (or id -1), 1 not */
} QdWorkspaceInterface;

#define QD_MODULE_INTERFACE_ENTRIES 7
#define QD_WORKSPACE_INTERFACE_ENTRIES 3
#define QD_DESTRUCT_REASON_FORCE 6u
#define QD_WORKSPACE_ID_NONE 0xFFFFFFFFu

QD_STATIC_ASSERT(sizeof(QdModuleInterface) == QD_ENTRY(7), "ModuleInterface has 7 entries");
QD_STATIC_ASSERT(sizeof(QdWorkspaceInterface) == QD_ENTRY(3), "WorkspaceInterface has 3 entries");

QD_END_C

#endif
