/* The thirteen sibling services the memory manager imports (RESARRAY), as
 * tables in entry order. Only the entries the module calls are typed. The
 * four error operations never return to their caller. */
#ifndef QDMM_SERVICES_H
#define QDMM_SERVICES_H

#include "abi.h"
#include "guid.h"
#include "records.h"

/* Describes the provider tables just far enough for the module to call them: typed pointers for
   the entries in use, placeholders for the rest, and compile-time checks that pin the positions.
   resolveImport stores a provider's table address in an import slot, and calls then go through
   that slot by entry index. Answers follow no common convention, so each result must be tested by
   its own rule: 0 means another session from nextSession, but a refusal from registerStorageClass. */
QD_BEGIN_C

/* RESARRAY[0] */
typedef struct QdWorkspaceManager {
  QdStatus (*wmAddMod)(uint32_t moduleHandle, uint32_t* moduleSlot);          /* 0: 1 = failure */
  /* The 288 bytes asked for equal the tag that a WorkspaceMemory carries in its QdHandleHeader. */
  void* (*wmAlloc)(uint32_t size, uint32_t a, uint32_t b);                   /* 1: (288, 59, 4) */
  void (*wmFree)(void* p);                                                   /* 2 */
  void* (*wmGetModData)(uint32_t workspaceId, uint32_t moduleHandle);        /* 3 */
  QdPlaceholder entry4;
  void** (*wmGetSlots)(uint32_t workspaceId);                                /* 5 */
  void (*wmReleaseSlots)(void** slots);                                      /* 6 */
  QdStatus (*wmDeleteMod)(uint32_t moduleHandle);                            /* 7: 1 = failure */
  QdPlaceholder entry8;
  QdPlaceholder entry9;
  uint32_t (*wmListWorkspaces)(uint32_t* ids, uint32_t capacity);            /* 10 */
} QdWorkspaceManager;

/* RESARRAY[1]: resolved and required, never called. */
typedef struct QdImport1 {
  /* Standard C allows no empty struct, so one placeholder stands in although nothing is called
     through it. */
  QdPlaceholder entry0;
} QdImport1;

/* RESARRAY[2] */
typedef struct QdInterfaceIdentity {
  /* An array name gives the range of entries it covers, and its length is last minus first plus
     one: 0 to 3 is four, which puts sameInterface at 4. */
  QdPlaceholder entry0_3[4];
  QdStatus (*sameInterface)(QdGuid importGuid, QdGuid questioned);           /* 4: nonzero = same */
} QdInterfaceIdentity;

/* RESARRAY[3] */
typedef struct QdMemoryUtilities {
  QdPlaceholder entry0_13[14];
  /* count is 32 bits wide, so one call moves at most 4294967295 bytes. */
  void (*moveBytes)(void* destination, const void* source, uint32_t count);  /* 14: overlap-safe */
} QdMemoryUtilities;

/* RESARRAY[4] */
typedef struct QdZoneZeroStorage {
  QdPlaceholder entry0_1[2];
  void (*workspaceCall)(QdHandle workspace);                                 /* 2 */
  QdPlaceholder entry3_8[6];
  /* type is 32 bits wide here but 16 bits in FSGET. */
  void* (*allocateBlock)(QdHandle workspace, uint32_t bytes, uint32_t type); /* 9 */
} QdZoneZeroStorage;

/* readValue types and answers. */
#define QD_CONFIG_TYPE_TEXT 1u
#define QD_CONFIG_TYPE_INT32 4u
#define QD_CONFIG_FOUND 1u
/* The answers reuse the numbers of the types: 1 is both text and found, 4 both int32 and absent.
   Any other answer is an error, so a test for "not found" alone would take an error for a missing
   key. */
#define QD_CONFIG_ABSENT 4u

/* RESARRAY[5] */
typedef struct QdConfigService {
  QdPlaceholder entry0;
  QdStatus (*queryFlag)(void);                                               /* 1 */
  QdPlaceholder entry2;
  /* section, key, buffer, &size (in: buffer size), type -> 1 found, 4 absent, else error */
  uint32_t (*readValue)(const char* section, const char* key, void* buffer, uint32_t* size,
                        uint32_t type);                                      /* 3 */
} QdConfigService;

/* RESARRAY[6] */
typedef struct QdWorkspaceErrors {
  QdPlaceholder entry0_11[12];
  /* No statement after this call runs, so whatever the caller holds must be given back before it.
     The same goes for signalError and for both entries of QdDirectErrors. */
  void (*signalNoMemory)(QdHandle workspace, uint32_t value);                /* 12: never returns */
  /* Entries 13 to 39 are 27 slots, and 12 + 1 + 27 = 40 puts signalError in its place. */
  QdPlaceholder entry13_39[27];
  void (*signalError)(QdHandle workspace, const char* code);                 /* 40: never returns */
} QdWorkspaceErrors;

/* RESARRAY[7] */
typedef struct QdModuleDirectory {
  QdPlaceholder entry0;
  void (*moduleName)(uint32_t moduleHandle, char* buffer, uint32_t size);    /* 1: size 32 */
} QdModuleDirectory;

/* RESARRAY[8] */
typedef struct QdDirectErrors {
  QdPlaceholder entry0_9[10];
  /* Takes no workspace handle, unlike signalError, so it can also be used where there is none to
     pass. */
  void (*raiseError)(const char* code, uint32_t zero);                       /* 10: never returns */
  void (*raiseNoMemory)(uint32_t value);                                     /* 11: never returns */
} QdDirectErrors;

/* RESARRAY[9] */
typedef struct QdWorkspaceStatus {
  QdPlaceholder entry0_11[12];
  QdStatus (*workspaceFlag)(QdHandle workspace);                             /* 12 */
} QdWorkspaceStatus;

/* RESARRAY[10] */
typedef struct QdSessionDirectory {
  /* A walk sets the cursor to null, then calls nextSession until it answers nonzero, keeping the
     same cursor variable throughout. After each 0 the session's QdSessionInfo lies 32 bytes into
     the entry's data, so its userId starts at byte 32 + 48 = 80. */
  QdPlaceholder entry0_8[9];
  /* &cursor (null before the first call), workspace id -> 0 = *cursor now
   * designates the next session entry (a QdSessionEntry); nonzero = no more. */
  QdStatus (*nextSession)(void** cursor, uint32_t workspaceId);              /* 9 */
} QdSessionDirectory;

/* RESARRAY[11], optional */
typedef struct QdStorageClassRegistry {
  /* The descriptor is a QdStorageClassDescriptor, passed untyped so that this header need not
     include storage_class.h. As the import is optional, its slot has to be checked before the
     call. */
  uint32_t (*registerStorageClass)(const void* descriptor);                  /* 0: 0 = refused */
} QdStorageClassRegistry;

/* RESARRAY[12], optional */
typedef struct QdPerfDataService {
  QdPlaceholder entry0;
  /* The record goes by value, so all 3136 bytes are copied for the call and it must be filled in
     beforehand. The handle comes back through the pointer. */
  uint32_t (*registerResource)(QdPerfResourceRecord record, uint64_t* handle); /* 1: 1 = failure */
  /* Comes after registerResource, because the chart record carries a copy of the resource handle.
     That copy sits at offset 3108, which is not a multiple of 8, so it is written with memcpy. */
  uint32_t (*registerChart)(QdPerfChartRecord record, uint64_t* handle);       /* 2: 1 = failure */
  QdPlaceholder entry3;
  /* Takes the handle itself, not its address as registerResource does. */
  void (*unregisterResource)(uint64_t handle);                                 /* 4 */
  void (*unregisterChart)(uint64_t handle);                                    /* 5 */
} QdPerfDataService;

/* These checks catch a wrong placeholder count, which would send a call to a neighbouring entry.
   Entries without a check, such as wmAlloc and wmFree, rely on declaration order alone. */
QD_STATIC_ASSERT(offsetof(QdWorkspaceManager, wmGetModData) == QD_ENTRY(3), "wmGetModData is 3");
QD_STATIC_ASSERT(offsetof(QdWorkspaceManager, wmGetSlots) == QD_ENTRY(5), "wmGetSlots is 5");
QD_STATIC_ASSERT(offsetof(QdWorkspaceManager, wmDeleteMod) == QD_ENTRY(7), "wmDeleteMod is 7");
QD_STATIC_ASSERT(offsetof(QdWorkspaceManager, wmListWorkspaces) == QD_ENTRY(10), "wmListWorkspaces is 10");
QD_STATIC_ASSERT(offsetof(QdInterfaceIdentity, sameInterface) == QD_ENTRY(4), "sameInterface is 4");
QD_STATIC_ASSERT(offsetof(QdMemoryUtilities, moveBytes) == QD_ENTRY(14), "moveBytes is 14");
QD_STATIC_ASSERT(offsetof(QdZoneZeroStorage, workspaceCall) == QD_ENTRY(2), "workspaceCall is 2");
QD_STATIC_ASSERT(offsetof(QdZoneZeroStorage, allocateBlock) == QD_ENTRY(9), "allocateBlock is 9");
QD_STATIC_ASSERT(offsetof(QdConfigService, queryFlag) == QD_ENTRY(1), "queryFlag is 1");
QD_STATIC_ASSERT(offsetof(QdConfigService, readValue) == QD_ENTRY(3), "readValue is 3");
QD_STATIC_ASSERT(offsetof(QdWorkspaceErrors, signalNoMemory) == QD_ENTRY(12), "signalNoMemory is 12");
/* With 8-byte pointers this is byte offset 320. */
QD_STATIC_ASSERT(offsetof(QdWorkspaceErrors, signalError) == QD_ENTRY(40), "signalError is 40");
QD_STATIC_ASSERT(offsetof(QdModuleDirectory, moduleName) == QD_ENTRY(1), "moduleName is 1");
QD_STATIC_ASSERT(offsetof(QdDirectErrors, raiseError) == QD_ENTRY(10), "raiseError is 10");
QD_STATIC_ASSERT(offsetof(QdDirectErrors, raiseNoMemory) == QD_ENTRY(11), "raiseNoMemory is 11");
QD_STATIC_ASSERT(offsetof(QdWorkspaceStatus, workspaceFlag) == QD_ENTRY(12), "workspaceFlag is 12");
QD_STATIC_ASSERT(offsetof(QdSessionDirectory, nextSession) == QD_ENTRY(9), "nextSession is 9");
QD_STATIC_ASSERT(offsetof(QdPerfDataService, registerResource) == QD_ENTRY(1), "registerResource is 1");
QD_STATIC_ASSERT(offsetof(QdPerfDataService, registerChart) == QD_ENTRY(2), "registerChart is 2");
QD_STATIC_ASSERT(offsetof(QdPerfDataService, unregisterResource) == QD_ENTRY(4), "unregisterResource is 4");
QD_STATIC_ASSERT(offsetof(QdPerfDataService, unregisterChart) == QD_ENTRY(5), "unregisterChart is 5");

QD_END_C

#endif
