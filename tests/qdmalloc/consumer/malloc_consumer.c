/* Linked against libqdmalloc.so: its malloc is the program's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
  Dl_info info;
  /* dladdr names the object file that defines the malloc found by the dynamic linker, so a program
     bound to another allocator fails here before a block is tried. */
  if (dladdr(dlsym(RTLD_DEFAULT, "malloc"), &info) == 0 || info.dli_fname == NULL ||
      strstr(info.dli_fname, "libqdmalloc") == NULL) {
    printf("malloc comes from %s\n", info.dli_fname ? info.dli_fname : "?");
    return 1;
  }
  char* p = malloc(1000);
  void* q = aligned_alloc(4096, 5000);
  /* 4095 masks the low twelve bits, zero at multiples of 4096. */
  if (p == NULL || q == NULL || ((uintptr_t)q & 4095) != 0 || malloc_usable_size(p) < 1000) return 1;
  memset(p, 1, 1000);
  free(q);
  free(p);
  printf("qdmalloc consumer: ok\n");
  return 0;
}
