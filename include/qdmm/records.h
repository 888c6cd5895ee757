/* Records that cross the module boundary, with their fixed layouts.
 * Address fields of byte-offset records are 8 bytes wide at their offsets and
 * may be unaligned there: read and write them with memcpy. */
#ifndef QDMM_RECORDS_H
#define QDMM_RECORDS_H

#include "abi.h"
#include "guid.h"

QD_BEGIN_C

/* The header that entry 0 of every free-storage handle's slot array points to.
 * kind 2 marks a global handle (calls go to the global pool on behalf of
 * ownerId); kind 1 marks a workspace record; any kind but 2 is a workspace. */
typedef struct QdHandleHeader {
  uint32_t tag;       /* size or tag: 32 for the module's global handle, 288 for a WorkspaceMemory */
  uint32_t ownerId;   /* owning module handle (global) or workspace id */
  void** slotArray;   /* the slot array this header belongs to (the handle) */
  uint32_t kind;      /* 2 = global handle */
  uint32_t words[4];  /* further words: 8,0,0,0 in the module's global handle */
} QdHandleHeader;

#define QD_HANDLE_KIND_WORKSPACE 1u
#define QD_HANDLE_KIND_GLOBAL 2u

QD_STATIC_ASSERT(offsetof(QdHandleHeader, tag) == 0, "tag at 0");
QD_STATIC_ASSERT(offsetof(QdHandleHeader, ownerId) == 4, "owner id at 4");
QD_STATIC_ASSERT(offsetof(QdHandleHeader, slotArray) == 8, "slot array at 8");
QD_STATIC_ASSERT(offsetof(QdHandleHeader, kind) == 16, "kind at 16");
QD_STATIC_ASSERT(offsetof(QdHandleHeader, words) == 20, "four words at 20");
QD_STATIC_ASSERT(sizeof(QdHandleHeader) == 40, "handle header is 40 bytes in LP64");

/* The module's constant version record (fields naturally aligned). */
typedef struct QdVersionRecord {
  QdGuid interfaceId;            /* C3335FE0-0869-101B-B35F-00608C21E232 */
  uint32_t verifyVersion;        /* 0xF0ADB002 */
  uint16_t majorVersion;         /* 9 */
  uint16_t minorVersion;         /* 0 */
  uint16_t minorEnhancement;     /* 1 */
  uint16_t baseDevPatch;         /* 0 */
  uint16_t prodLinePatch;        /* 1 */
  QdGuid vendorId;
  QdGuid moduleId;
  uint16_t globalConstructOrder; /* 0xFFFF answers "DEFAULT" */
  uint16_t workspaceConstructOrder;
  uint16_t cleanupOrder;
  char notice[128];
  char moduleName[32];
  uint32_t executionForm;
  uint32_t osFamily;
  uint32_t ntPlatform;
  uint32_t os2Platform;
  uint32_t unixPlatform;
  uint32_t processEnvironment;
  uint32_t developmentStage;
  uint32_t buildNumber;
  uint32_t buildFlags;           /* bit 0 CUSTOM_BUILD, bit 1 ETC_BUILD */
  char customBuild[128];
  char buildIdChar;
  uint32_t testFacility;         /* only bit 0 is answered */
} QdVersionRecord;

QD_STATIC_ASSERT(offsetof(QdVersionRecord, verifyVersion) == 16, "verify version at 16");
QD_STATIC_ASSERT(offsetof(QdVersionRecord, prodLinePatch) == 28, "product line patch at 28");
QD_STATIC_ASSERT(offsetof(QdVersionRecord, vendorId) == 32, "vendor id at 32");
QD_STATIC_ASSERT(offsetof(QdVersionRecord, moduleId) == 48, "module id at 48");
QD_STATIC_ASSERT(offsetof(QdVersionRecord, globalConstructOrder) == 64, "orders at 64");
QD_STATIC_ASSERT(offsetof(QdVersionRecord, notice) == 70, "notice at 70");
QD_STATIC_ASSERT(offsetof(QdVersionRecord, moduleName) == 198, "module name at 198");
QD_STATIC_ASSERT(offsetof(QdVersionRecord, executionForm) == 232, "execution form at 232");
QD_STATIC_ASSERT(offsetof(QdVersionRecord, buildNumber) == 260, "build at 260");
QD_STATIC_ASSERT(offsetof(QdVersionRecord, customBuild) == 268, "custom build text at 268");
QD_STATIC_ASSERT(offsetof(QdVersionRecord, buildIdChar) == 396, "build id at 396");
QD_STATIC_ASSERT(offsetof(QdVersionRecord, testFacility) == 400, "test facility at 400");
QD_STATIC_ASSERT(sizeof(QdVersionRecord) == 404, "version record is 404 bytes");

/* Performance-data resource record, passed by value to registerResource.
 * Bytes not named here are not set by the module. */
typedef struct QdPerfResourceRecord {
  uint32_t id0;                   /* 40100 */
  uint32_t id1;                   /* 40102 */
  uint32_t id2;                   /* 40103 */
  char text0[1025];               /* empty */
  char text1[1025];               /* empty */
  char text2[1025];               /* empty */
  uint8_t byte3087;               /* 0 */
  uint8_t byte3088;               /* 4 */
  uint8_t unused3089[3];
  uint8_t counterCallback[8];     /* address of QdFsgetCountCallback, unaligned */
  uint8_t unused3100[28];
  uint32_t moduleHandle;
  uint8_t unused3132[4];
} QdPerfResourceRecord;

QD_STATIC_ASSERT(offsetof(QdPerfResourceRecord, text0) == 12, "text at 12");
QD_STATIC_ASSERT(offsetof(QdPerfResourceRecord, text1) == 1037, "text at 1037");
QD_STATIC_ASSERT(offsetof(QdPerfResourceRecord, text2) == 2062, "text at 2062");
QD_STATIC_ASSERT(offsetof(QdPerfResourceRecord, byte3087) == 3087, "byte at 3087");
QD_STATIC_ASSERT(offsetof(QdPerfResourceRecord, byte3088) == 3088, "byte at 3088");
QD_STATIC_ASSERT(offsetof(QdPerfResourceRecord, counterCallback) == 3092, "callback at 3092");
QD_STATIC_ASSERT(offsetof(QdPerfResourceRecord, moduleHandle) == 3128, "module handle at 3128");
QD_STATIC_ASSERT(sizeof(QdPerfResourceRecord) == 3136, "resource record is 3136 bytes");

/* Performance-data chart record, passed by value to registerChart. */
typedef struct QdPerfChartRecord {
  uint32_t id0;                   /* 40100 */
  uint32_t id1;                   /* 40106 */
  uint32_t id2;                   /* 40107 */
  char text0[1025];
  char text1[1025];
  char text2[1025];
  uint8_t byte3087;               /* 0 */
  uint8_t byte3088;               /* 4 */
  uint8_t unused3089[3];
  uint32_t word3092;              /* 1 */
  uint8_t unused3096[12];
  uint8_t resourceHandle[8];      /* copy of the 8-byte resource handle, unaligned */
} QdPerfChartRecord;

QD_STATIC_ASSERT(offsetof(QdPerfChartRecord, text1) == 1037, "text at 1037");
QD_STATIC_ASSERT(offsetof(QdPerfChartRecord, byte3088) == 3088, "byte at 3088");
QD_STATIC_ASSERT(offsetof(QdPerfChartRecord, word3092) == 3092, "word at 3092");
QD_STATIC_ASSERT(offsetof(QdPerfChartRecord, resourceHandle) == 3108, "handle copy at 3108");
QD_STATIC_ASSERT(sizeof(QdPerfChartRecord) == 3116, "chart record is 3116 bytes");

/* Counter callback named in the resource record: stores the low and high 32
 * bits of a workspace's FSGET count; returns 0. */
typedef uint32_t (*QdFsgetCountCallback)(void* workspaceMemory, uint32_t* lowHigh);

/* The request record of the report entry (FsInterface slot 16). Only the
 * argument count and the argument list are read. */
typedef struct QdReportRequest {
  uint16_t unused0;
  uint16_t argCount;              /* 0: no argument (report code 4581) */
  uint8_t unused4[8];
  uint8_t argList[8];             /* address of a list of argument addresses, unaligned;
                                     entry 0 is the address of a 16-bit report code */
} QdReportRequest;

QD_STATIC_ASSERT(offsetof(QdReportRequest, argCount) == 2, "argument count at 2");
QD_STATIC_ASSERT(offsetof(QdReportRequest, argList) == 12, "argument list at 12");
QD_STATIC_ASSERT(sizeof(QdReportRequest) == 20, "request record is 20 bytes");

/* A session description, 320 bytes, 32 bytes into a session's data. */
typedef struct QdSessionInfo {
  uint32_t clientType;
  uint8_t unused4[44];
  char userId[67];                /* zero-terminated */
  char machine[157];              /* zero-terminated */
  char command[48];               /* zero-terminated */
} QdSessionInfo;

QD_STATIC_ASSERT(offsetof(QdSessionInfo, userId) == 48, "user id at 48");
QD_STATIC_ASSERT(offsetof(QdSessionInfo, machine) == 115, "machine at 115");
QD_STATIC_ASSERT(offsetof(QdSessionInfo, command) == 272, "command at 272");
QD_STATIC_ASSERT(sizeof(QdSessionInfo) == 320, "session info is 320 bytes");

/* The entry a session cursor designates: its second pointer-sized word points
 * at the session's data, whose bytes from offset 32 hold a QdSessionInfo. */
typedef struct QdSessionEntry {
  void* first;
  void* data;
} QdSessionEntry;

#define QD_SESSION_INFO_OFFSET 32

QD_END_C

#endif
