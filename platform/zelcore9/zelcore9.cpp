// zelcore9: core thread services on pthreads.
//
// The mutex, read/write lock and key objects live in storage the caller owns;
// each function creates or uses the pthread object in place. The context
// carries nothing the functions need: it exists because every call takes one.
//
// Results: 0 = done, negative = failed (minus the pthread error code, or -1).
// The module tests only sltskyg's result; the others are for tests and tools.
#include "zelcore9.h"

#include <pthread.h>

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

static_assert(sizeof(pthread_mutex_t) <= sizeof(sltsmx) && alignof(pthread_mutex_t) <= alignof(sltsmx),
              "pthread_mutex_t must fit in sltsmx");
static_assert(sizeof(pthread_rwlock_t) <= sizeof(sltsrw) && alignof(pthread_rwlock_t) <= alignof(sltsrw),
              "pthread_rwlock_t must fit in sltsrw");
static_assert(sizeof(pthread_key_t) <= sizeof(uint32_t), "pthread_key_t must fit beside the key magic");

// The pthread object that *Init placed in the caller's storage.
pthread_mutex_t* mutexIn(sltsmx* m) { return std::launder(reinterpret_cast<pthread_mutex_t*>(m->opaque)); }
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
  auto* m = ::new (static_cast<void*>(mutex->opaque)) pthread_mutex_t;
  return result(pthread_mutex_init(m, nullptr));
}

int32_t sltsmxd(SltsContext*, sltsmx* mutex) { return result(pthread_mutex_destroy(mutexIn(mutex))); }
int32_t sltsmna(SltsContext*, sltsmx* mutex) { return result(pthread_mutex_lock(mutexIn(mutex))); }
int32_t sltsmnr(SltsContext*, sltsmx* mutex) { return result(pthread_mutex_unlock(mutexIn(mutex))); }

int32_t sltskyc(SltsContext*, sltsky* key, void*) {
  pthread_key_t k;
  const int rc = pthread_key_create(&k, nullptr);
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
