/* A module developer's test of their own code against the memory manager,
 * in C: a small "name table" that keeps names in a workspace's free storage
 * and a shared copy in the global pool, tested with the qdhost library.
 *
 * It shows the whole round: start the module with settings, open a
 * workspace, call FsInterface and ArInterface, catch an error signal with
 * setjmp/longjmp, run out of memory on purpose through the qdos budget,
 * read the event log (with the leak report on), and check at the end that
 * every byte went back. Exit status 0 when every check held. */
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include "qdhost/qdhost.h"

static int failures = 0;
#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

/* --- The code under test ---------------------------------------------- */

enum { kNameType = 7, kZone = 3 };

/* A copy of name in the workspace's free storage. */
static char* keepName(const QdFsInterface* fs, QdHandle h, const char* name) {
  const size_t n = strlen(name) + 1;
  char* copy = fs->FSGET(h, (uint32_t)n, kNameType, kZone);
  memcpy(copy, name, n);
  return copy;
}

/* --- Signals: the error services leave the call by longjmp ------------ */

static jmp_buf landing;
static QdhSignal caught;

static void onSignal(const QdhSignal* signal, void* user) {
  (void)user;
  caught = *signal;
  /* The code is kept only until this thread's next signal: copy it. */
  static char code[32];
  snprintf(code, sizeof code, "%s", signal->code);
  caught.code = code;
  longjmp(landing, 1);
}

int main(void) {
  /* Settings as the server's INI file would give them: small session pools,
   * and the leak report on. */
  const QdhSetting settings[] = {
      {"MemoryManagement", "IncrementSizeForSessionPool", "2"},
      {"MemoryManagement", "LeakReport", "1"},
  };
  QdhOptions options = {0};
  options.echoEvents = stderr; /* the module's event log, as it comes */
  options.settings = settings;
  options.settingCount = sizeof settings / sizeof settings[0];
  QdhHost* host = qdhStart(&options);
  if (host == NULL) {
    fprintf(stderr, "the module did not start: %s\n", qdhLastError());
    return 1;
  }
  qdhOnSignal(host, onSignal, NULL);
  const QdFsInterface* fs = qdhFs(host);
  const QdArInterface* ar = qdhAr(host);

  const uint32_t ws = qdhOpenWorkspace(host);
  CHECK(ws != 0);
  QdHandle h = qdhWorkspaceHandle(host, ws);

  /* The code under test, and what the memory manager says of its blocks. */
  char* name = keepName(fs, h, "Revenue by region");
  CHECK(strcmp(name, "Revenue by region") == 0);
  CHECK(fs->FSOSIZE(h, name) == 18);
  CHECK(fs->FSOTYP(h, name) == kNameType);

  /* A dynamic array of 4-byte elements. */
  void* list = ar->ARCREATE(h, 4, 0, 8, kZone);
  for (int32_t i = 0; i < 100; ++i) {
    ar->ARAPPEND(h, &list, &i, 1, 0);
  }
  CHECK(ar->ARCOUNT(h, &list) == 100);
  CHECK(((int32_t*)list)[99] == 99);
  ar->ARFREE(h, &list);

  /* A global block on behalf of another module of the server. */
  const uint32_t owner = qdhAddModule(host, "Name Service");
  QdHandle g = qdhGlobalHandle(host, owner);
  char* shared = fs->FSGET(g, 64, kNameType, kZone);
  CHECK(shared != NULL);

  /* An error: zone 1 is refused with FSGET03 on the workspace's route. */
  if (setjmp(landing) == 0) {
    fs->FSGET(h, 10, kNameType, 1);
    CHECK(!"FSGET in zone 1 returned");
  } else {
    CHECK(caught.direct == 0 && caught.noMemory == 0 && strcmp(caught.code, "FSGET03") == 0);
  }

  /* No memory: the OS stand-in refuses every further chunk, and a block
   * larger than a chunk needs one. The signal carries 256. */
  qdhSetChunkBudget(0);
  if (setjmp(landing) == 0) {
    fs->FSGET(h, 1u << 20, kNameType, kZone);
    CHECK(!"FSGET without memory returned");
  } else {
    CHECK(caught.noMemory == 1 && caught.value == QD_NOMEMORY_FS);
  }
  qdhSetChunkBudget(-1);

  /* After a signal every call works as before. */
  fs->FSRLS(h, name);
  name = keepName(fs, h, "Margin");
  fs->FSRLS(g, shared);

  /* "Margin" is forgotten: the workspace's destruction gives its memory
   * back, and the leak report names it in the event log. */
  CHECK(qdhCloseWorkspace(host, ws) == 0);
  int leakReported = 0;
  const size_t lines = qdhEventCount(host);
  for (size_t i = 0; i < lines; ++i) {
    const char* line = qdhEvent(host, i);
    if (strncmp(line, "Leak report for workspace ", 26) == 0 && strstr(line, ": 1 blocks, 7 bytes") != NULL)
      leakReported = 1;
    if (strcmp(line, "  type 7: 1 blocks, 7 bytes") == 0) leakReported = leakReported == 1 ? 2 : 0;
  }
  CHECK(leakReported == 2);

  char why[256];
  const int allBack = qdhStop(host, why, sizeof why);
  CHECK(allBack == 1);
  if (!allBack) fprintf(stderr, "not all memory came back: %s\n", why);
  if (failures != 0) return 1;
  printf("c example: ok\n");
  return 0;
}
