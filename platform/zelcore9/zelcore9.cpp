// zelcore9: core thread services on pthreads.
//
// The mutex, read/write lock and key objects live in storage the caller owns;
// each function creates or uses its object in place (a mutex is a futex word
// of our own, the rest pthread objects). The context
// carries nothing the functions need: it exists because every call takes one.
//
// Results: 0 = done, negative = failed (minus the pthread error code, or -1).
// The module tests only sltskyg's result; the others are for tests and tools.
#include "zelcore9.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

struct SltsContext {
  uint32_t magic;
};

namespace {

constexpr uint32_t kContextMagic = 0x39544C5Au;  // "ZLT9"
// A created key's storage holds this word in its high half and the
// pthread_key_t in its low half, so a key that was never created (zeroed or
// stale storage) is told apart from one that was.
constexpr uint64_t kKeyMagic = 0x5A4B4539ull << 32;  // "9EKZ"
constexpr uint64_t kKeyMagicMask = 0xFFFFFFFFull << 32;

static_assert(sizeof(pthread_rwlock_t) <= sizeof(sltsrw) && alignof(pthread_rwlock_t) <= alignof(sltsrw),
              "pthread_rwlock_t must fit in sltsrw");
static_assert(sizeof(pthread_key_t) <= sizeof(uint32_t), "pthread_key_t must fit beside the key magic");

// A mutex is one word: 0 free, 1 held, 2 held with threads asleep on it.
// The module holds its mutexes for short, bounded stretches (a search and
// carve, a chunk moved between lists), far shorter than a sleep and a wake
// in the kernel: a thread that finds one taken watches it for a while
// before it sleeps, so that threads mostly hand a busy lock over without a
// context switch. When nobody holds it, taking and releasing it is one
// atomic exchange each.
struct Mutex {
  std::atomic<uint32_t> state;
};
static_assert(sizeof(Mutex) <= sizeof(sltsmx) && alignof(Mutex) <= alignof(sltsmx));

Mutex* mutexIn(sltsmx* m) { return std::launder(reinterpret_cast<Mutex*>(m->opaque)); }

void futexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void lockSlowly(Mutex* m) {
  constexpr int kWatches = 200;
  for (int i = 0; i < kWatches; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    uint32_t seen = m->state.load(std::memory_order_relaxed);
    if (seen == 0 && m->state.compare_exchange_weak(seen, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
  // From here on the word says 2 while this thread may sleep, so that the
  // holder's release wakes it.
  while (m->state.exchange(2, std::memory_order_acquire) != 0) futexWait(&m->state, 2);
}

// The pthread object that SltsPrInit placed in the caller's storage.
pthread_rwlock_t* rwlockIn(sltsrw* l) { return std::launder(reinterpret_cast<pthread_rwlock_t*>(l->opaque)); }

int32_t result(int rc) { return rc == 0 ? 0 : -rc; }

bool keyOf(const sltsky* key, pthread_key_t* out) {
  if (key == nullptr || (key->opaque[0] & kKeyMagicMask) != kKeyMagic) return false;
  *out = static_cast<pthread_key_t>(key->opaque[0] & ~kKeyMagicMask);
  return true;
}

}  // namespace

extern "C" {

SltsContext* sltsini(void) {
  SltsContext* ctx = new (std::nothrow) SltsContext;
  if (ctx != nullptr) ctx->magic = kContextMagic;
  return ctx;
}

int32_t sltster(SltsContext* ctx) {
  if (ctx == nullptr) return -1;
  ctx->magic = 0;
  delete ctx;
  return 0;
}

int32_t sltsmxi(SltsContext*, sltsmx* mutex) {
  ::new (static_cast<void*>(mutex->opaque)) Mutex{0};
  return 0;
}

int32_t sltsmxd(SltsContext*, sltsmx* mutex) { return mutexIn(mutex)->state.load() == 0 ? 0 : -1; }

// While the process has no second thread (and so no thread to exclude),
// taking and releasing a mutex are plain stores, as glibc does for its own
// locks: a locked instruction costs more than the rest of a short call.
int32_t sltsmna(SltsContext*, sltsmx* mutex) {
  Mutex* m = mutexIn(mutex);
  if (__libc_single_threaded) {
    m->state.store(1, std::memory_order_relaxed);
    return 0;
  }
  uint32_t free = 0;
  if (!m->state.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed))
    lockSlowly(m);
  return 0;
}

int32_t sltsmnt(SltsContext*, sltsmx* mutex) {
  Mutex* m = mutexIn(mutex);
  if (__libc_single_threaded) {
    if (m->state.load(std::memory_order_relaxed) != 0) return -1;
    m->state.store(1, std::memory_order_relaxed);
    return 0;
  }
  // Sequentially consistent, as the release below: a caller that tried,
  // failed and left work to the holder is ordered against the holder's
  // look for that work after its release.
  uint32_t free = 0;
  return m->state.compare_exchange_strong(free, 1, std::memory_order_seq_cst, std::memory_order_seq_cst) ? 0 : -1;
}

int32_t sltsmnr(SltsContext*, sltsmx* mutex) {
  Mutex* m = mutexIn(mutex);
  if (__libc_single_threaded) {
    m->state.store(0, std::memory_order_relaxed);
    return 0;
  }
  if (m->state.exchange(0, std::memory_order_seq_cst) == 2) futexWake(&m->state);
  return 0;
}

int32_t sltskyc(SltsContext*, sltsky* key, void (*destructor)(void*)) {
  pthread_key_t k;
  const int rc = pthread_key_create(&k, destructor);
  if (rc != 0) {
    key->opaque[0] = 0;
    return -rc;
  }
  key->opaque[0] = kKeyMagic | static_cast<uint64_t>(k);
  return 0;
}

int32_t sltskyg(SltsContext*, sltsky* key, void** value) {
  pthread_key_t k;
  if (!keyOf(key, &k)) return -1;
  *value = pthread_getspecific(k);
  return 0;
}

int32_t sltskys(SltsContext*, sltsky* key, void* value) {
  pthread_key_t k;
  if (!keyOf(key, &k)) return -1;
  return result(pthread_setspecific(k, value));
}

int32_t sltskyd(SltsContext*, sltsky* key) {
  pthread_key_t k;
  if (!keyOf(key, &k)) return -1;
  key->opaque[0] = 0;
  return result(pthread_key_delete(k));
}

// Writers are preferred: once a writer (the free-storage report) waits, new
// readers wait behind it, so a stream of readers cannot hold it off. No
// thread takes this lock for reading twice, which the non-recursive kind
// requires.
int32_t SltsPrInit(SltsContext*, sltsrw* lock) {
  pthread_rwlockattr_t attr;
  int rc = pthread_rwlockattr_init(&attr);
  if (rc != 0) return -rc;
  rc = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (rc == 0) {
    auto* l = ::new (static_cast<void*>(lock->opaque)) pthread_rwlock_t;
    rc = pthread_rwlock_init(l, &attr);
  }
  pthread_rwlockattr_destroy(&attr);
  return result(rc);
}

int32_t SltsPrRead(SltsContext*, sltsrw* lock) { return result(pthread_rwlock_rdlock(rwlockIn(lock))); }
int32_t SltsPrWrite(SltsContext*, sltsrw* lock) { return result(pthread_rwlock_wrlock(rwlockIn(lock))); }
int32_t SltsPrUnlock(SltsContext*, sltsrw* lock) { return result(pthread_rwlock_unlock(rwlockIn(lock))); }
int32_t SltsPrDestroy(SltsContext*, sltsrw* lock) { return result(pthread_rwlock_destroy(rwlockIn(lock))); }

}  // extern "C"
