/* zelcore9: core thread services (context, mutexes, per-thread keys and a
 * process-wide read/write lock). The lock and key objects are storage owned
 * by the caller and initialised in place. Results are not meant to be tested
 * except sltskyg's. */
#ifndef ZELCORE9_H
#define ZELCORE9_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SltsContext SltsContext;

/* Opaque, caller-owned storage for a mutex, a read/write lock and a key. */
typedef struct sltsmx { uint64_t opaque[8]; } sltsmx;
typedef struct sltsrw { uint64_t opaque[8]; } sltsrw;
typedef struct sltsky { uint64_t opaque[1]; } sltsky;

SltsContext* sltsini(void);
int32_t sltster(SltsContext* ctx);

int32_t sltsmxi(SltsContext* ctx, sltsmx* mutex);
int32_t sltsmxd(SltsContext* ctx, sltsmx* mutex);
int32_t sltsmna(SltsContext* ctx, sltsmx* mutex); /* acquire */
int32_t sltsmnr(SltsContext* ctx, sltsmx* mutex); /* release */
/* Takes the mutex only if nobody holds it: 0 taken, negative held elsewhere. */
int32_t sltsmnt(SltsContext* ctx, sltsmx* mutex);

/* destructor (may be null) runs at a thread's exit with the thread's value,
 * when that is not 0 and the key still exists. */
int32_t sltskyc(SltsContext* ctx, sltsky* key, void (*destructor)(void*));
/* Negative = failure; otherwise *value is the calling thread's value, 0 when
 * the thread stored none. */
int32_t sltskyg(SltsContext* ctx, sltsky* key, void** value);
int32_t sltskys(SltsContext* ctx, sltsky* key, void* value);
/* Deletes a created key: every thread's value is gone, and the key reads as
 * never created (sltskyg and sltskys fail) until it is created again. */
int32_t sltskyd(SltsContext* ctx, sltsky* key);

int32_t SltsPrInit(SltsContext* ctx, sltsrw* lock);
int32_t SltsPrRead(SltsContext* ctx, sltsrw* lock);
int32_t SltsPrWrite(SltsContext* ctx, sltsrw* lock);
int32_t SltsPrUnlock(SltsContext* ctx, sltsrw* lock);
int32_t SltsPrDestroy(SltsContext* ctx, sltsrw* lock);

#ifdef __cplusplus
}
#endif

#endif
