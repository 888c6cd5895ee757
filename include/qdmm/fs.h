/* FsInterface: the free-storage interface, GUID
 * 530A458B-711A-106A-9E37-3720AF14F171, version 1, 20 entries.
 * "block" is always a body pointer handed out by the allocator. */
#ifndef QDMM_FS_H
#define QDMM_FS_H

#include "abi.h"
#include "records.h"

/* Fixes the call table through which other code reaches the free storage, so slot positions and
   argument types are the contract and a new entry cannot go in the middle. Apart from FSMEMORYLOW
   and FSBTREESIZE, each entry takes a handle first, whose header tells the global pool from a
   workspace. The constants after the table are the report codes, signal values and block types
   that go with these calls. */
QD_BEGIN_C

typedef struct QdFsInterface {
  void* (*FSGET)(QdHandle h, uint32_t size, uint16_t type, uint16_t zone);                   /* 0 */
  /* No size is passed, so it has to come from the source itself, which must therefore be a block
     of this allocator. */
  void* (*FSCOPY)(QdHandle h, void* source, uint16_t zone);                                 /* 1 */
  void* (*FSGETFILL)(QdHandle h, uint32_t size, uint16_t type, uint16_t zone, uint32_t fill);/* 2 */
  void (*FSNOMEMORY)(QdHandle h);                                                           /* 3 */
  uint32_t (*FSOSIZE)(QdHandle h, void* block);                                             /* 4 */
  /* The result is signed while FSGET takes an unsigned type, so a type above 32767 needs a cast to
     uint16_t before it is compared. */
  int16_t (*FSOTYP)(QdHandle h, void* block);                                               /* 5 */
  int16_t (*FSOZONE)(QdHandle h, void* block);                                              /* 6 */
  void (*FSRLS)(QdHandle h, void* block);                                                   /* 7 */
  uint16_t (*FSZONEZERO)(QdHandle h);                                                       /* 8 */
  uint16_t (*FSSETTYP)(QdHandle h, void* block, uint16_t type);                             /* 9 */
  uintptr_t (*FSSTACKCHECK)(QdHandle h, uint32_t needed);                                   /* 10 */
  void* (*FSGETDIRECT)(QdHandle h, uint32_t size, uint16_t type, uint16_t zone);            /* 11 */
  void* (*FSGETFILLDIRECT)(QdHandle h, uint32_t size, uint16_t type, uint16_t zone,
                           uint32_t fill);                                                  /* 12 */
  void (*FSRLSDIRECT)(QdHandle h, void* block);                                             /* 13 */
  int16_t (*FSMEMORYLOW)(int16_t zone);                                                     /* 14 */
  void* (*FSGETSOFT)(QdHandle h, uint32_t size, uint16_t type, uint16_t zone);              /* 15 */
  /* For the full report, argCount is at least 1 and argList holds the address of an array whose
     entry 0 points to a uint16_t of 4582. */
  void (*FSREPORT)(QdHandle h, const QdReportRequest* request);                             /* 16 */
  QdStatus (*FSBTREESIZE)(uint32_t largeNodeSize, uint32_t smallNodeSize);                  /* 17 */
  void* (*FSCOPYDOUBLE)(QdHandle h, void* source, uint16_t zone);                           /* 18 */
  /* Callers go on with the returned pointer, since the block may have moved. */
  void* (*FSRESIZE)(QdHandle h, void* block, uint32_t size);                                /* 19 */
} QdFsInterface;

#define QD_FS_INTERFACE_ENTRIES 20
/* With 8-byte pointers the table is 160 bytes, FSREPORT sits at 128 and FSRESIZE at 152. */
QD_STATIC_ASSERT(sizeof(QdFsInterface) == QD_ENTRY(20), "FsInterface has 20 entries");
QD_STATIC_ASSERT(offsetof(QdFsInterface, FSREPORT) == QD_ENTRY(16), "report request is slot 16");
QD_STATIC_ASSERT(offsetof(QdFsInterface, FSRESIZE) == QD_ENTRY(19), "FSRESIZE is slot 19");

/* Report codes. */
#define QD_REPORT_WORKSPACE 4581u /* the calling workspace only */
#define QD_REPORT_FULL 4582u      /* every section, every active workspace */

/* Signal values. */
#define QD_NOMEMORY_FS 256u
/* Needs more than 16 bits: held in a uint16_t it would become 0, so signal values stay uint32_t. */
#define QD_NOMEMORY_ARRAY 65536u
#define QD_NOMEMORY_STACK 4096u

/* Block types with a meaning to the memory manager or its report. */
#define QD_TYPE_NO_SIGNAL 20u  /* FSGET answers null instead of signalling */
#define QD_TYPE_ARRAY 27u
#define QD_TYPE_BTLEAF 257u
#define QD_TYPE_BTROOT 258u
#define QD_TYPE_IN_CORE 262u

QD_END_C

#endif
