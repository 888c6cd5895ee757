/* ArInterface: dynamic arrays, GUID 1B9B2DA0-AE76-11CF-9B71-00C04FDDC015,
 * version 1, 20 entries. "ref" is the address of the caller's variable that
 * holds the array's data pointer (null: no array). */
#ifndef QDMM_AR_H
#define QDMM_AR_H

#include "abi.h"

/* Gives the declarations C linkage when compiled as C++ and expands to nothing in C. It opens a
   brace there, so QD_END_C has to close it. */
QD_BEGIN_C

typedef void** QdArrayRef;

/* Callers reach an entry by its position, so the order and the pointer-sized width are part of the
   contract. Entry 19, for instance, lies 152 bytes in when pointers have 8 bytes. */
typedef struct QdArInterface {
  void* (*ARCOPY)(QdHandle h, QdArrayRef ref, uint16_t zone);                                /* 0 */
  int32_t (*ARCOUNT)(QdHandle h, QdArrayRef ref);                                            /* 1 */
  void* (*ARGROW)(QdHandle h, QdArrayRef ref, int32_t n);                                    /* 2 */
  int32_t (*ARDELETE)(QdHandle h, QdArrayRef ref, int32_t index);                            /* 3 */
  void* (*ARGROWFILL)(QdHandle h, QdArrayRef ref, int32_t n, uint32_t fill);                 /* 4 */
  void* (*ARCREATE)(QdHandle h, int32_t elementSize, int32_t count, int32_t growth,
                    uint16_t zone);                                                         /* 5 */
  void* (*ARCREATEFILL)(QdHandle h, int32_t elementSize, int32_t count, int32_t growth,
                        uint16_t zone, uint32_t fill);                                      /* 6 */
  void (*AROVERFLOW)(QdHandle h);                                                            /* 7 */
  void* (*ARINSERT)(QdHandle h, QdArrayRef ref, int32_t index);                              /* 8 */
  void* (*ARLAST)(QdHandle h, QdArrayRef ref);                                               /* 9 */
  void* (*ARAPPEND)(QdHandle h, QdArrayRef ref, const void* source, int32_t n,
                    uint16_t adapt);                                                        /* 10 */
  void (*ARFREE)(QdHandle h, QdArrayRef ref);                                                /* 11 */
  void (*ARSETCOUNT)(QdHandle h, QdArrayRef ref, int32_t count);                             /* 12 */
  void* (*ARSHRINK)(QdHandle h, QdArrayRef ref, int32_t n);                                  /* 13 */
  void* (*AREXTEND)(QdHandle h, QdArrayRef ref, int32_t n);                                  /* 14 */
  /* The result is signed while the creating entries take zone as uint16_t. A returned -1 does not
     compare equal to a uint16_t of 65535, because both are widened to int first. */
  int16_t (*ARZONE)(QdHandle h, QdArrayRef ref);                                             /* 15 */
  void* (*ARCREATEDIRECT)(QdHandle h, int32_t elementSize, int32_t count, int32_t growth,
                          uint16_t zone);                                                   /* 16 */
  void (*ARFREEDIRECT)(QdHandle h, QdArrayRef ref);                                          /* 17 */
  int32_t (*ARELSIZE)(QdHandle h, QdArrayRef ref);                                           /* 18 */
  void* (*ARELEMENT)(QdHandle h, QdArrayRef ref, int32_t index);                             /* 19 */
} QdArInterface;

#define QD_AR_INTERFACE_ENTRIES 20
/* Checks the size, 160 bytes with 8-byte pointers, but not the order: two swapped entries would
   still pass. The 20 is written out again here, so a changed count must be edited in both places. */
QD_STATIC_ASSERT(sizeof(QdArInterface) == QD_ENTRY(20), "ArInterface has 20 entries");

/* The six words in front of an array's first element. */
typedef struct QdArrayHeader {
  /* With the header directly in front of the data, a data pointer p has tag at p - 24, count at p
     - 16 and capacity at p - 12, in bytes. */
  int32_t tag;          /* -1 at creation */
  int32_t elementSize;
  int32_t count;
  int32_t capacity;
  int32_t growth;       /* >0 step, <0 percentage, 0 none given */
  int32_t reserved;
} QdArrayHeader;
/* Six 4-byte words without padding; a new or wider field would shift those offsets and fails here. */
QD_STATIC_ASSERT(sizeof(QdArrayHeader) == 24, "array header is 24 bytes");

QD_END_C

#endif
