/* qdmemmgr C ABI: common types and helpers shared by every interface header.
 *
 * Every interface is a struct of function pointers in entry order. Entries
 * that the memory manager never calls are placeholders (QdPlaceholder) so
 * that the entries it does call sit at their contractual positions.
 * Compiles as C11 and as C++. */
#ifndef QDMM_ABI_H
#define QDMM_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QD_EXTERN_C extern "C"
#define QD_BEGIN_C extern "C" {
#define QD_END_C }
#define QD_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QD_EXTERN_C
#define QD_BEGIN_C
#define QD_END_C
#define QD_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* The entry of a table that the memory manager never calls. */
typedef void (*QdPlaceholder)(void);

/* Byte offset of table entry n: every entry is pointer-sized. */
#define QD_ENTRY(n) ((size_t)(n) * sizeof(void*))

/* A free-storage handle: the address of a slot array whose entry 0 points to
 * a QdHandleHeader (kind 2 = global handle, anything else = workspace). */
typedef void** QdHandle;

/* Status words: 0 success, 1 failure unless an operation says otherwise. */
typedef uint16_t QdStatus;

#endif
