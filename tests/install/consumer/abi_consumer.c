/* Builds against the installed ABI headers alone and prints what a caller
 * relies on: table sizes, record sizes and the report codes. */
#include <stdio.h>

#include "qdmm/qdmm.h"

int main(void) {
  const int ok = sizeof(QdFsInterface) == 20 * sizeof(void*) && sizeof(QdArInterface) == 20 * sizeof(void*) &&
                 sizeof(QdHandleHeader) == 40 && sizeof(QdSessionInfo) == 320 && QD_REPORT_FULL == 4582u &&
                 QD_NOMEMORY_FS == 256u;
  printf("abi: FsInterface %zu bytes, ArInterface %zu bytes, full report code %u: %s\n", sizeof(QdFsInterface),
         sizeof(QdArInterface), QD_REPORT_FULL, ok ? "ok" : "WRONG");
  return ok ? 0 : 1;
}
