// The tracer's check (check.sh): makes one call of each kind the tracer
// records, on two threads and in a forked child, and prints each as the
// record it expects: "thread operation size returned given", operations as
// numbered in the trace format, addresses as integers.
#define _GNU_SOURCE
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static void expect_as(int thread, int op, uint64_t size, uintptr_t returned, uintptr_t given) {
  printf("%d %d %llu %llu %llu\n", thread, op, (unsigned long long)size, (unsigned long long)returned,
         (unsigned long long)given);
}
#define expect(thread, op, size, returned, given) \
  expect_as(thread, op, size, (uintptr_t)(returned), (uintptr_t)(given))

static void* worker(void* arg) {
  (void)arg;
  void* p = malloc(77);
  expect(2, 1, 77, p, 0);
  const uintptr_t given = (uintptr_t)p;
  free(p);
  expect(2, 2, 0, NULL, given);
  return NULL;
}

int main(int argc, char** argv) {
  (void)argc;
  setvbuf(stdout, NULL, _IONBF, 0);  // stdio allocates nothing then
  void* volatile none = NULL;        // keeps realloc(NULL, n) a realloc
  void* a = malloc(100);
  expect(1, 1, 100, a, 0);
  void* b = calloc(10, 30);
  expect(1, 4, 300, b, 0);
  const uintptr_t old = (uintptr_t)a;
  void* c = realloc(a, 5000);
  expect(1, 3, 5000, c, old);
  void* d = realloc(none, 40);
  expect(1, 3, 40, d, 0);
  void* e = NULL;
  if (posix_memalign(&e, 64, 200) != 0) return 1;
  expect(1, 1, 200, e, 0);
  void* f = aligned_alloc(4096, 8192);
  expect(1, 1, 8192, f, 0);
  void* g = memalign(128, 50);
  expect(1, 1, 50, g, 0);
  void* h = valloc(10);
  expect(1, 1, 10, h, 0);
  void* big = malloc(SIZE_MAX / 2);  // fails: address 0, size saturated
  expect(1, 1, UINT32_MAX, big, 0);
  free(NULL);  // records nothing
  pthread_t t;
  if (pthread_create(&t, NULL, worker, NULL) != 0 || pthread_join(t, NULL) != 0) return 1;
  const pid_t pid = fork();
  if (pid == 0) {  // its own file, where the name holds %p
    void* volatile x = malloc(11);  // volatile: the pair is not elided
    free(x);
    fprintf(stderr, "child %d\n", (int)getpid());
    exit(0);
  }
  waitpid(pid, NULL, 0);
  const uintptr_t freed = (uintptr_t)b;
  free(b);
  expect(1, 2, 0, NULL, freed);
  (void)argv;
  return 0;
}
