/* qdhost for C (and any language with a C FFI): the simulated server around
 * the memory manager, for running and testing a module outside the server.
 *
 *   QdhOptions o = {0};                       // the installed module, built-in settings
 *   QdhHost* host = qdhStart(&o);
 *   if (!host) { fprintf(stderr, "%s\n", qdhLastError()); return 1; }
 *   uint32_t ws = qdhOpenWorkspace(host);
 *   QdHandle h = qdhWorkspaceHandle(host, ws);
 *   void* b = qdhFs(host)->FSGET(h, 100, 7, 3);
 *   qdhFs(host)->FSRLS(h, b);
 *   qdhCloseWorkspace(host, ws);
 *   return qdhStop(host, NULL, 0) ? 0 : 1;   // 1: all memory came back
 *
 * One host per process at a time (the ABI's tables carry no context). The
 * workspace calls may come from several threads; start and stop from one.
 *
 * Misuse gets an error answer and changes nothing. Every call that takes a
 * host checks it before looking into it: for NULL, a host qdhStop has
 * stopped, or any other address qdhStart did not answer it returns the
 * error answer given with it below and says why in qdhLastError(). A
 * stopped host's address is never answered again by a later qdhStart. A
 * workspace handle used after its workspace was closed (qdhCloseWorkspace,
 * or qdhHost's destroyWorkspace) names nothing of the memory manager's: it
 * refuses the call on the DirectErrors route as it refuses any such handle
 * (the signal handler sees direct = 1 and the entry's code, "FSGET05" for
 * an allocation, "FSRLS03" for the release of a block, "FSRESIZE02" for a
 * resize; FSGETSOFT logs "system error FSGET05" and answers NULL; a release
 * or resize of NULL does nothing). The handle's memory stays the host's
 * until qdhStop. After qdhStop nothing of that host may be used: its tables
 * and handles went with the module.
 * A started host that no qdhStop stops is not torn down at exit (nothing is
 * registered with atexit): the module's tear-down, its leak report for the
 * global pool and the check that every chunk came back happen in qdhStop only.
 * C++ programs may use qdhost::Host ("qdhost/host.h") instead, which offers
 * every service's records and faults; qdhHost gives it for a started host.
 * docs/testing-your-module.md describes both. */
#ifndef QDHOST_QDHOST_H
#define QDHOST_QDHOST_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "qdmm/qdmm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QdhHost QdhHost;

/* One configuration value, as the server's INI file would give it. */
typedef struct QdhSetting {
  const char* section; /* "MemoryManagement" or "I/O Management"; NULL: "MemoryManagement" */
  const char* key;
  const char* value;
} QdhSetting;

typedef struct QdhOptions {
  /* The module's shared library; NULL: $QDMM_MODULE_PATH when it is set,
   * else the libqdmemmgr.so installed beside libqdhost. */
  const char* modulePath;
  /* An INI file with the server's sections, read first; NULL: none. */
  const char* configFile;
  /* Values set after the file, in order; settingCount of them. */
  const QdhSetting* settings;
  size_t settingCount;
  /* The B-tree node sizes the server gives FSBTREESIZE at start; 0: 100
   * and 40. */
  uint32_t largeNodeSize;
  uint32_t smallNodeSize;
  /* Every event-log line is also written to this stream as it comes (the
   * lines of the tear-down too); NULL: none. The stream stays the caller's. */
  FILE* echoEvents;
} QdhOptions;

/* Loads the module and starts it as the server does (modMain ...
 * modConstruct, FSBTREESIZE). NULL when any step fails: qdhLastError()
 * says which and why. Also NULL, with nothing started, for a settingCount
 * above 0 with settings NULL, a setting without key or value, and while
 * another host is started. options NULL: all defaults. */
QdhHost* qdhStart(const QdhOptions* options);
/* The reason for the last error answer of this interface on this thread
 * (qdhStart, qdhStop, or any call given a host that is not started); ""
 * when there was none. qdhStart and qdhStop clear it as they begin. */
const char* qdhLastError(void);

/* The two tables a module developer calls; NULL for a host that is not
 * started. */
const QdFsInterface* qdhFs(const QdhHost* host);
const QdArInterface* qdhAr(const QdhHost* host);

/* A new workspace (wsConstruct), with one session; 0 when the memory
 * manager refused it, or for a host that is not started. */
uint32_t qdhOpenWorkspace(QdhHost* host);
/* The workspace's handle (its slot array), or NULL for an unknown or
 * closed id, or a host that is not started. */
QdHandle qdhWorkspaceHandle(const QdhHost* host, uint32_t workspace);
/* wsDestruct and the server's own clean-up; wsDestruct's status (0 = done,
 * 1 = failed, an unknown or already closed id, or a host that is not
 * started). */
int qdhCloseWorkspace(QdhHost* host, uint32_t workspace);

/* A further module known to the server by name (2, 3, ...), as an owner of
 * global-pool blocks, and a global handle (kind 2) for it. 0 and NULL for
 * a host that is not started. */
uint32_t qdhAddModule(QdhHost* host, const char* name);
QdHandle qdhGlobalHandle(QdhHost* host, uint32_t ownerModule);

/* The event log: qdhEventCount takes a snapshot of its lines, qdhEvent
 * reads line i of that snapshot (NULL past its end); the texts stay valid
 * until the next qdhEventCount or qdhStop. 0 and NULL for a host that is
 * not started. */
size_t qdhEventCount(QdhHost* host);
const char* qdhEvent(const QdhHost* host, size_t index);

/* A signal of the error services (WorkspaceErrors, DirectErrors). */
typedef struct QdhSignal {
  int direct;      /* 1: DirectErrors.raise*, 0: WorkspaceErrors.signal* */
  int noMemory;    /* 1: a no-memory signal (value says which), 0: an error code */
  const char* code; /* "FSGET03"; "" for no memory */
  uint32_t value;  /* 256, 65536 or 4096 for no memory; 0 otherwise */
  QdHandle handle; /* the workspace handle of a WorkspaceErrors signal, else NULL */
} QdhSignal;
/* Called on the signalling thread. It must not return: it leaves with
 * longjmp to a setjmp made before the call into the memory manager. The
 * signal lives until the thread's next signal. */
typedef void (*QdhSignalHandler)(const QdhSignal* signal, void* user);
/* Sets the handler for every later signal; NULL: a signal prints itself on
 * stderr and aborts the program (the default). Does nothing for a host that
 * is not started. */
void qdhOnSignal(QdhHost* host, QdhSignalHandler handler, void* user);

/* The OS stand-in (qdos) that the module takes its memory from: the next n
 * chunk (or descriptor) allocations succeed, later ones fail; -1 =
 * unlimited, the default. The live counts are what it has handed out and
 * not had back. */
void qdhSetChunkBudget(int64_t n);
void qdhSetHeapBudget(int64_t n);
uint64_t qdhLiveChunks(void);
uint64_t qdhLiveHeapBlocks(void);

/* Closes every workspace still open, tears the module down (modDestruct),
 * unloads it and frees the host's resources. Answers 1 when every chunk and
 * descriptor went back to the OS stand-in and every workspace record to the
 * server, else 0, with the reason in why (when not NULL) and qdhLastError().
 * For NULL or a host that is not started (one already stopped, too) it
 * answers 0 with the reason and changes nothing, the qdos budgets
 * included. */
int qdhStop(QdhHost* host, char* why, size_t whySize);

#ifdef __cplusplus
}  /* extern "C" */

namespace qdhost {
class Host;
}
/* The C++ host behind a started QdhHost: every service, record and cue.
 * Throws std::invalid_argument for a host that is not started. */
qdhost::Host& qdhHost(QdhHost* host);
#endif

#endif
