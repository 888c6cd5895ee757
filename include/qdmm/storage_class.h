/* The in-core storage class descriptor offered to the storage-class registry. */
#ifndef QDMM_STORAGE_CLASS_H
#define QDMM_STORAGE_CLASS_H

#include "abi.h"

QD_BEGIN_C

/* Twelve pointer-sized words. Nodes are 72-byte blocks of type 262 in zone 4. */
typedef struct QdStorageClassDescriptor {
  const char* name;                                                   /* "Free Storage (in-core)" */
  uintptr_t value3;                                                   /* 3 */
  void* (*nodeAlloc)(QdHandle h);                                     /* 2 */
  void (*nodeRelease)(QdHandle h, void* node);                        /* 3 */
  void* reserved4_8[5];                                               /* null */
  void* (*blockAlloc)(QdHandle h, uint32_t ignored, uint32_t size);   /* 9: low 16 bits of size */
  void (*blockRelease)(QdHandle h, uint32_t ignored, void* block);    /* 10 */
  void* (*blockResize)(QdHandle h, uint32_t ignored, void* block, uint32_t ignored2,
                       uint32_t size);                                /* 11 */
} QdStorageClassDescriptor;

QD_STATIC_ASSERT(sizeof(QdStorageClassDescriptor) == QD_ENTRY(12), "twelve words");
QD_STATIC_ASSERT(offsetof(QdStorageClassDescriptor, blockAlloc) == QD_ENTRY(9), "block allocation is word 9");

QD_END_C

#endif
