/* Links the installed OS stand-in and uses its controls. */
#include <stdio.h>

#include "qdos/qdos.h"

int main(void) {
  qdosSetChunkBudget(1);
  void* first = qdosChunkAlloc(64);
  void* second = qdosChunkAlloc(64); /* the budget is spent: refused */
  const int ok = first != NULL && second == NULL && qdosLiveChunks() == 1;
  qdosChunkFree(first);
  printf("qdos: budget and live count: %s\n", ok && qdosLiveChunks() == 0 ? "ok" : "WRONG");
  return ok && qdosLiveChunks() == 0 ? 0 : 1;
}
