/* A host's two error services written in C, the way a C host must write
 * them: they record the signal and leave the memory manager's call with
 * longjmp, back to the ljCall that made it. Each thread has its own landing
 * point, so any number of threads may call through ljCall at once. */
#ifndef QDMM_TESTS_LONGJMP_HOST_H
#define QDMM_TESTS_LONGJMP_HOST_H

#include "qdmm/qdmm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LjSignal {
  int direct;       /* 1: DirectErrors, 0: WorkspaceErrors */
  int noMemory;     /* 1: signalNoMemory / raiseNoMemory */
  char code[32];    /* the error code; empty for no memory */
  uint32_t value;   /* the no-memory value */
  QdHandle handle;  /* the workspace handle of a WorkspaceErrors signal */
} LjSignal;

const QdWorkspaceErrors* ljWorkspaceErrors(void);
const QdDirectErrors* ljDirectErrors(void);

/* Runs op(arg). Answers 0 when it returned, 1 when a signal ended it (the
 * signal then in *signal). */
int ljCall(void (*op)(void*), void* arg, LjSignal* signal);

/* A function the services call (on the signalling thread) before they
 * jump, as a server may do in its error handling; null: none. */
void ljSetInService(void (*fn)(void*), void* arg);

#ifdef __cplusplus
}
#endif

#endif
