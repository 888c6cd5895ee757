/* qdos: the kernel services the memory manager uses, and the controls that
 * hosts and tests use to inject faults and account for memory.
 *
 * Chunk memory is "fixed" memory: it never moves unless qdosChunkRealloc
 * moves it, is aligned to 16 bytes, and is counted in the live totals until
 * released. Descriptors come from qdosHeapAlloc so that the heap budget and
 * the heap live count reach them. All functions are thread-safe. */
#ifndef QDOS_H
#define QDOS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* --- services --------------------------------------------------------- */

/* bytes of fixed memory, or NULL (the chunk budget is spent, or the system
 * refused). bytes == 0 is refused. */
void* qdosChunkAlloc(uint64_t bytes);
/* Gives a block from qdosChunkAlloc or qdosChunkRealloc back; NULL is ignored. */
void qdosChunkFree(void* memory);
/* Reallocates to exactly bytes; may move. NULL leaves the old block intact
 * and valid. Growing counts against the chunk budget, shrinking does not. */
void* qdosChunkRealloc(void* memory, uint64_t bytes);

/* Process-heap memory for small records, or NULL (heap budget spent). */
void* qdosHeapAlloc(uint64_t bytes);
void qdosHeapFree(void* memory);

/* Zero-filled memory for the memory manager's own address tables: bytes
 * rounded up to whole pages, taken from the system directly (never from the
 * heap or the chunk budget) and committed only where it is written.
 * NULL when the table budget is spent or the system refused. qdosTableFree
 * takes the same byte count back. */
void* qdosTableAlloc(uint64_t bytes);
void qdosTableFree(void* memory, uint64_t bytes);

/* The machine's page size in bytes. */
uint32_t qdosPageSize(void);
/* The region of addr, which must lie on the calling thread's stack:
 * *allocationBase = the lowest address of that thread's stack reservation,
 * *pageStart = the start of addr's page. Returns 0 on success, -1 if addr is
 * not on the calling thread's stack or the stack cannot be determined. */
int qdosStackRegion(const void* addr, uintptr_t* allocationBase, uintptr_t* pageStart);
/* The current process id. */
uint32_t qdosProcessId(void);
/* Sleeps ms milliseconds times the sleep scale. */
void qdosSleep(uint32_t ms);

/* A full memory barrier on every running thread of the process, so that a
 * rarely taken path can pair with plain compiler barriers on a hot one.
 * qdosEnableProcessFence must have answered 0 first (once per process);
 * it answers -1 where the kernel offers no such barrier. */
int qdosEnableProcessFence(void);
void qdosProcessFence(void);

/* --- controls ----------------------------------------------------------- */

/* The next n fixed allocations (chunks, big chunks, reallocations that grow)
 * succeed, later ones fail; -1 = unlimited (the default). */
void qdosSetChunkBudget(int64_t n);
/* The same for process-heap allocations. */
void qdosSetHeapBudget(int64_t n);
/* The same for table allocations (qdosTableAlloc). */
void qdosSetTableBudget(int64_t n);
/* Table allocations currently held. */
uint64_t qdosLiveTables(void);
/* Fixed allocations currently held, and their bytes. */
uint64_t qdosLiveChunks(void);
uint64_t qdosLiveChunkBytes(void);
/* Heap allocations currently held. */
uint64_t qdosLiveHeapBlocks(void);
/* Multiplies every sleep (1 = real time, 0 = none). */
void qdosSetSleepScale(double factor);
/* Totals of qdosSleep since load, so that a test can see what the sleep scale
 * did without timing the clock: the milliseconds asked for (before the
 * scale), and the microseconds actually handed to the system's sleep (after
 * it, rounded to the nearest microsecond; a sleep scaled to 0 or below, or to
 * NaN, adds nothing). */
uint64_t qdosSleepRequestedMs(void);
uint64_t qdosSleptMicroseconds(void);

/* Counts of attempts since load (successful or not), for fault sweeps:
 * fixed allocations (including growing reallocations) and heap allocations. */
uint64_t qdosChunkAllocAttempts(void);
uint64_t qdosHeapAllocAttempts(void);
/* Fixed allocations handed out and given back since load (successful ones
 * only; a reallocation counts as neither). */
uint64_t qdosChunksTaken(void);
uint64_t qdosChunksReturned(void);
/* Peak of qdosLiveChunkBytes since load or the last reset, and its reset. */
uint64_t qdosPeakChunkBytes(void);
void qdosResetPeakChunkBytes(void);

#ifdef __cplusplus
}
#endif

#endif
