/* Links the installed module and asks it for its major version. */
#include <stdio.h>
#include <string.h>

#include "qdmm/qdmm.h"

/* The module's export; servers find it with dlsym, a linked caller by name. */
QdStatus modverQuery(const char* key, char* buffer, uint32_t size);

int main(void) {
  char answer[64] = "";
  const QdStatus status = modverQuery("MAJOR_VER", answer, sizeof answer);
  printf("module: MAJOR_VER=%s\n", answer);
  return status == 0 && strcmp(answer, "9") == 0 ? 0 : 1;
}
