// Allocation tracer: a shared library loaded with LD_PRELOAD that records
// every heap call of a program as the 24-byte records of
// ../shared/traces/README.md (the replays of bench/workload/trace.cpp read
// them), and forwards each call to the allocator it would have reached.
//
//   QDMM_TRACE_FILE=out.bin LD_PRELOAD=alloc_tracer.so program ...
//
// QDMM_TRACE_FILE   where the records go; "%p" in it stands for the process
//                   id, so that every process of a run writes a file of its
//                   own. Unset: nothing is recorded.
// QDMM_TRACE_ONLY   record only in processes whose executable (the last part
//                   of /proc/self/exe) has this name, e.g. cc1plus under the
//                   g++ driver; the others forward and write nothing.
//
// What stays true:
// - No hook allocates, and no hook's own work reaches a hook: records go to a
//   static buffer, the file is written with write(2), and a call made while
//   the thread is already inside a hook is forwarded unrecorded.
// - One lock is held across the forwarded call and its record, so the
//   records are in the order the allocator served the calls: an address is
//   never seen handed out again before the record that gave it back.
// - Threads are numbered 1, 2, ... in the order of their first recorded call.
// - Records are flushed when the buffer fills and at exit; calls after the
//   exit flush are written at once. A process that ends by _exit, or by a
//   signal, loses what is still buffered.
// - At fork the child drops the records it inherited (the parent writes
//   them); it records into a file of its own when the name holds "%p", and
//   writes nothing otherwise.
// - A failed call records address 0; free(NULL) does nothing and records
//   nothing. The aligned family is recorded as malloc, reallocarray as
//   realloc.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the records are little-endian and written as they are in memory"
#endif

enum { kMalloc = 1, kFree = 2, kRealloc = 3, kCalloc = 4 };

struct record {
  uint8_t op;
  uint8_t unused;
  uint16_t thread;
  uint32_t size;      // bytes requested (calloc: count x size), saturated
  uint64_t returned;  // 0 for free and for a failed call
  uint64_t given;     // free: the block released; realloc: the old block
};
_Static_assert(sizeof(struct record) == 24, "a record is 24 bytes");
_Static_assert(offsetof(struct record, size) == 4, "size at offset 4");
_Static_assert(offsetof(struct record, returned) == 8, "returned at offset 8");
_Static_assert(offsetof(struct record, given) == 16, "given at offset 16");

#define TLS __thread __attribute__((tls_model("initial-exec")))

// --- the functions forwarded to ---------------------------------------------
static void* (*real_malloc)(size_t);
static void (*real_free)(void*);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static void* (*real_reallocarray)(void*, size_t, size_t);
static int (*real_posix_memalign)(void**, size_t, size_t);
static void* (*real_aligned_alloc)(size_t, size_t);
static void* (*real_memalign)(size_t, size_t);
static void* (*real_valloc)(size_t);
static void* (*real_pvalloc)(size_t);

// dlsym may allocate (its error buffer) before the functions are known: those
// calls are served from this buffer, never released, and not recorded. Each
// block has its size in the 16 bytes before it, for realloc.
static _Alignas(16) unsigned char boot_buffer[64 * 1024];
static size_t boot_used;
static int resolving;

static int is_boot(const void* p) {
  return (const unsigned char*)p >= boot_buffer && (const unsigned char*)p < boot_buffer + sizeof boot_buffer;
}

static void* boot_alloc(size_t n) {
  const size_t need = 16 + ((n + 15) & ~(size_t)15);
  if (n > sizeof boot_buffer || need > sizeof boot_buffer - boot_used) return NULL;
  unsigned char* p = boot_buffer + boot_used + 16;
  memcpy(p - 16, &n, sizeof n);
  boot_used += need;
  return p;
}

static size_t boot_size(const void* p) {
  size_t n;
  memcpy(&n, (const unsigned char*)p - 16, sizeof n);
  return n;
}

static void resolve(void) {
  resolving = 1;
  real_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
  real_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
  real_calloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
  real_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
  real_reallocarray = (void* (*)(void*, size_t, size_t))dlsym(RTLD_NEXT, "reallocarray");
  real_posix_memalign = (int (*)(void**, size_t, size_t))dlsym(RTLD_NEXT, "posix_memalign");
  real_aligned_alloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "aligned_alloc");
  real_memalign = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "memalign");
  real_valloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "valloc");
  real_pvalloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "pvalloc");
  resolving = 0;
  if (!real_malloc || !real_free || !real_calloc || !real_realloc) {
    static const char message[] = "alloc_tracer: cannot find the allocator's functions\n";
    (void)!write(2, message, sizeof message - 1);
    abort();
  }
}

// --- recording ---------------------------------------------------------------
enum state { kUndecided, kRecording, kOff };

// Guards everything below it; held across a recorded call.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static enum state state = kUndecided;
static int fd = -1;
static int per_process;  // the file name holds "%p"
static int unbuffered;   // the exit flush is done: write each record at once
static uint16_t threads;
static struct record buffer[1 << 16];
static size_t buffered;

static TLS int in_hook;
static TLS uint16_t thread_number;

static void say(const char* text) { (void)!write(2, text, strlen(text)); }

static void flush(void) {
  const char* p = (const char*)buffer;
  size_t left = buffered * sizeof(struct record);
  buffered = 0;
  while (left > 0 && state == kRecording) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      say("alloc_tracer: cannot write the trace; recording stops\n");
      state = kOff;
      break;
    }
    p += n;
    left -= (size_t)n;
  }
}

// Whether the last part of this process's executable is name.
static int executable_is(const char* name) {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  const char* base = strrchr(path, '/');
  return strcmp(base ? base + 1 : path, name) == 0;
}

// The trace file's name with "%p" replaced by the process id; 0 if too long.
static int file_name(const char* pattern, char* out, size_t cap) {
  char pid[24];
  size_t len = 0;
  for (long v = (long)getpid(); v > 0 || len == 0; v /= 10) pid[len++] = (char)('0' + v % 10);
  size_t o = 0;
  per_process = 0;
  for (const char* s = pattern; *s; ++s) {
    if (s[0] == '%' && s[1] == 'p') {
      per_process = 1;
      for (size_t i = len; i-- > 0;) {
        if (o + 1 >= cap) return 0;
        out[o++] = pid[i];
      }
      ++s;
    } else {
      if (o + 1 >= cap) return 0;
      out[o++] = *s;
    }
  }
  out[o] = '\0';
  return 1;
}

// Under the lock: whether this process records, and its file opened if so.
static void decide(void) {
  state = kOff;
  const char* pattern = getenv("QDMM_TRACE_FILE");
  if (pattern == NULL || *pattern == '\0') return;
  const char* only = getenv("QDMM_TRACE_ONLY");
  if (only != NULL && *only != '\0' && !executable_is(only)) return;
  char path[4096];
  if (!file_name(pattern, path, sizeof path)) {
    say("alloc_tracer: QDMM_TRACE_FILE is too long\n");
    return;
  }
  fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    say("alloc_tracer: cannot open QDMM_TRACE_FILE\n");
    return;
  }
  state = kRecording;
}

// Starts a hook's call: 1 with the lock held when the call is to be
// recorded, 0 when it is only forwarded.
static int enter(void) {
  if (in_hook) return 0;
  in_hook = 1;
  pthread_mutex_lock(&lock);
  if (state == kUndecided) decide();
  if (state == kRecording) return 1;
  pthread_mutex_unlock(&lock);
  in_hook = 0;
  return 0;
}

static uint32_t saturated(size_t n) { return n > UINT32_MAX ? UINT32_MAX : (uint32_t)n; }

// Ends a recorded call: its record, then the lock released.
static void leave(uint8_t op, size_t size, const void* returned, const void* given) {
  if (thread_number == 0) thread_number = threads < UINT16_MAX ? ++threads : UINT16_MAX;
  struct record* r = &buffer[buffered++];
  r->op = op;
  r->unused = 0;
  r->thread = thread_number;
  r->size = saturated(size);
  r->returned = (uint64_t)(uintptr_t)returned;
  r->given = (uint64_t)(uintptr_t)given;
  if (unbuffered || buffered == sizeof buffer / sizeof buffer[0]) flush();
  pthread_mutex_unlock(&lock);
  in_hook = 0;
}

static void before_fork(void) {
  ++in_hook;
  pthread_mutex_lock(&lock);
}

static void after_fork_parent(void) {
  pthread_mutex_unlock(&lock);
  --in_hook;
}

static void after_fork_child(void) {
  buffered = 0;  // the parent's: it writes them
  if (fd >= 0) close(fd);
  fd = -1;
  threads = 0;
  thread_number = 0;
  state = state == kRecording && per_process ? kUndecided : kOff;
  unbuffered = 0;
  pthread_mutex_unlock(&lock);
  --in_hook;
}

__attribute__((constructor)) static void start(void) {
  ++in_hook;  // the registration below allocates: not the program's call
  if (!real_malloc) resolve();
  pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  --in_hook;
}

__attribute__((destructor)) static void finish(void) {
  ++in_hook;
  pthread_mutex_lock(&lock);
  if (state == kRecording) flush();
  unbuffered = 1;
  pthread_mutex_unlock(&lock);
  --in_hook;
}

// --- the hooks ---------------------------------------------------------------
#define EXPORT __attribute__((visibility("default")))

EXPORT void* malloc(size_t n) {
  if (!real_malloc) {
    if (resolving) return boot_alloc(n);
    resolve();
  }
  if (!enter()) return real_malloc(n);
  void* p = real_malloc(n);
  leave(kMalloc, n, p, NULL);
  return p;
}

EXPORT void* calloc(size_t count, size_t n) {
  if (!real_calloc) {
    if (resolving) {
      size_t bytes;
      if (__builtin_mul_overflow(count, n, &bytes)) return NULL;
      return boot_alloc(bytes);  // static storage: already zero
    }
    resolve();
  }
  if (!enter()) return real_calloc(count, n);
  void* p = real_calloc(count, n);
  size_t bytes;
  if (__builtin_mul_overflow(count, n, &bytes)) bytes = SIZE_MAX;
  leave(kCalloc, bytes, p, NULL);
  return p;
}

EXPORT void free(void* p) {
  if (p == NULL || is_boot(p)) return;
  if (!real_free) resolve();
  if (!enter()) {
    real_free(p);
    return;
  }
  real_free(p);
  leave(kFree, 0, NULL, p);
}

// A block of the boot buffer moves to the real allocator, unrecorded as its
// first life was.
static void* boot_realloc(void* p, size_t n) {
  if (!real_malloc) {
    if (resolving) return boot_alloc(n);
    resolve();
  }
  void* q = real_malloc(n);
  if (q != NULL) memcpy(q, p, boot_size(p) < n ? boot_size(p) : n);
  return q;
}

EXPORT void* realloc(void* p, size_t n) {
  if (p != NULL && is_boot(p)) return boot_realloc(p, n);
  if (!real_realloc) {
    if (resolving) return boot_alloc(n);
    resolve();
  }
  if (!enter()) return real_realloc(p, n);
  void* q = real_realloc(p, n);
  leave(kRealloc, n, q, p);
  return q;
}

EXPORT void* reallocarray(void* p, size_t count, size_t n) {
  size_t bytes;
  if (__builtin_mul_overflow(count, n, &bytes)) {
    errno = ENOMEM;
    return NULL;
  }
  return realloc(p, bytes);
}

EXPORT int posix_memalign(void** out, size_t alignment, size_t n) {
  if (!real_posix_memalign) resolve();
  if (!enter()) return real_posix_memalign(out, alignment, n);
  const int error = real_posix_memalign(out, alignment, n);
  leave(kMalloc, n, error == 0 ? *out : NULL, NULL);
  return error;
}

#define ALIGNED(name, params, args, size)     \
  EXPORT void* name params {                  \
    if (!real_##name) resolve();              \
    if (!enter()) return real_##name args;    \
    void* p = real_##name args;               \
    leave(kMalloc, size, p, NULL);            \
    return p;                                 \
  }

ALIGNED(aligned_alloc, (size_t alignment, size_t n), (alignment, n), n)
ALIGNED(memalign, (size_t alignment, size_t n), (alignment, n), n)
ALIGNED(valloc, (size_t n), (n), n)
ALIGNED(pvalloc, (size_t n), (n), n)
