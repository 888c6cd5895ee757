// The C allocator's entries on the module's global pool.
//
// Every block is a global-pool block of zone 3 and type kMallocType, asked
// for with FSGETSOFT (null instead of a signal when memory runs out) under
// one global handle. A plain block's body is 16-byte aligned: regular
// chunks are, and block sizes are whole 32-byte granules with the body 24
// bytes into the block. Two kinds of block need more than that, and are
// served by a carrier: a block asked for with an alignment above 16, and a
// block too large for a regular chunk (a big chunk's body lies 8 bytes off
// a 16-byte boundary). A carrier is an ordinary block with room for the
// alignment; the pointer handed out lies inside it, and the 16 bytes in
// front of that pointer hold a mark:
//
//   p-16  u32  offset from the carrier's body to p
//   p-12  u16  kCarrierMark      (where a plain block's header holds its type)
//   p-10  u16  log2 of the alignment
//   p-8   u64  p ^ kCarrierKey
//
// A plain block's body has its type word at p-12, which is never
// kCarrierMark, so a release tells the two apart by reading that word and,
// for a mark, the check word. Those words are read only once the chunk map
// has placed p's header in a chunk of the global pool, and a mark's
// carrier is trusted only when its header lies in one too: a pointer into
// no memory of the module stops the program before anything in front of it
// is read. For any other pointer the module itself then decides whether
// the block it names is one it handed out and is in use.
//
// Start-up is lazy, on the first call after this library's initialisers
// have run (ready.cpp); calls that come earlier, and calls made from inside
// the module while it runs on the same thread (its set-up, a thread key's
// second-level array, the checking build's messages), are served by a
// static bootstrap arena instead.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host.h"
#include "options.h"
#include "qdos/qdos.h"
#include "qdos/qdos_backing.h"
#include "ready.h"
#include "seams/malloc.h"

#define QDMALLOC_EXPORT extern "C" __attribute__((visibility("default")))

namespace qdmalloc {

namespace {

namespace module = qdmm::malloc_seam;

constexpr uint16_t kZone = 3;
constexpr uint16_t kMallocType = 0x4D41;
constexpr uint16_t kCarrierMark = 0xCA71;
constexpr uint64_t kCarrierKey = 0x51444D414C4C4F43ull;
constexpr size_t kGlobalOverhead = module::kBlockOverhead;
constexpr size_t kGranule = module::kGranule;
// Larger requests are refused as no memory: the module's sizes are 32-bit
// and its largest block is just under 2 GiB.
constexpr size_t kLargestRequest = 0x7FF00000u;
static_assert(kLargestRequest % kGranule == 0 && kLargestRequest <= module::kLargestBody,
              "every request the library passes on is one the module can serve");

// What malloc promises of a plain block: its body is 16-byte aligned. qdos
// hands out chunk memory aligned to 16 (qdos/qdos.h); in a regular chunk
// every body lies a whole number of granules past the first one.
constexpr size_t kPlainAlignment = 16;
constexpr uint16_t kPlainAlignLog = 4;
static_assert(size_t{1} << kPlainAlignLog == kPlainAlignment);
static_assert(module::kRegularBodyPhase % kPlainAlignment == 0 && kGranule % kPlainAlignment == 0,
              "a plain block's body in a regular chunk is 16-byte aligned");

// A carrier's mark: kMarkBytes in front of the pointer handed out, its
// fields named by how far before the pointer each starts. The mark word
// lies where a plain block's body has its type word.
constexpr size_t kMarkBytes = 16;
constexpr size_t kOffsetBack = 16;                    // u32
constexpr size_t kMarkBack = module::kTypeWordBack;   // u16
constexpr size_t kAlignLogBack = kMarkBack - 2;       // u16
constexpr size_t kCheckBack = 8;                      // u64
static_assert(kOffsetBack <= kMarkBytes && kOffsetBack - 4 >= kMarkBack && kAlignLogBack >= kCheckBack + 2,
              "the mark's four fields lie apart, inside its bytes");
static_assert(kMallocType != kCarrierMark, "a plain block's type never reads as a carrier's mark");

// --- state ---------------------------------------------------------------------

enum State : int { kUnstarted, kStarting, kReady };
std::atomic<int> g_state{kUnstarted};
std::atomic<bool> g_initialised{false};
// The largest block a regular zone-3 chunk holds; larger blocks are big.
size_t g_regularLimit = 0;

// Set while this thread runs inside the module: a call from there is served
// by the bootstrap arena. Initial-exec TLS needs no allocation.
__attribute__((tls_model("initial-exec"))) thread_local bool t_inside = false;

class Inside {
 public:
  Inside() { t_inside = true; }
  ~Inside() { t_inside = false; }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

// --- counts for stats=1 ------------------------------------------------------------

enum Count : int { kMallocs, kFrees, kCallocs, kReallocs, kAligned, kUsableSize, kNoMemory, kArenaBlocks, kCounts };
std::atomic<uint64_t> g_counts[kCounts];

inline void count(Count c) {
  if (g_options.stats) [[unlikely]]
    g_counts[c].fetch_add(1, std::memory_order_relaxed);
}

void* noMemory() {
  errno = ENOMEM;
  count(kNoMemory);
  return nullptr;
}

// --- bootstrap arena ---------------------------------------------------------------
//
// Blocks of power-of-two classes (32 bytes to 64 KiB with their header) cut
// from a static area; a released block goes onto its class's free list and
// is handed out again, since the checking build's messages allocate and
// release inside every block operation. Larger blocks, and blocks aligned
// above 16, are cut once and never reused. One spin lock: the arena serves
// only the rare calls that must not enter the module (and the checking
// build).

constexpr size_t kArenaBytes = size_t{4} << 20;
constexpr int kArenaClasses = 12;
constexpr uint64_t kUnclassed = ~uint64_t{0};
alignas(4096) unsigned char g_arena[kArenaBytes];
size_t g_arenaUsed = 0;
std::atomic<bool> g_arenaLock{false};

struct alignas(16) ArenaHeader {
  uint64_t bytes;  // asked for
  uint64_t cls;    // class, or kUnclassed
};
struct ArenaFree {
  ArenaFree* next;
};
ArenaFree* g_arenaFree[kArenaClasses] = {};

void lockArena() {
  while (g_arenaLock.exchange(true, std::memory_order_acquire))
    while (g_arenaLock.load(std::memory_order_relaxed)) sched_yield();
}
void unlockArena() { g_arenaLock.store(false, std::memory_order_release); }

class ArenaGuard {
 public:
  ArenaGuard() { lockArena(); }
  ~ArenaGuard() { unlockArena(); }
  ArenaGuard(const ArenaGuard&) = delete;
  ArenaGuard& operator=(const ArenaGuard&) = delete;
};

bool inArena(const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  const auto base = reinterpret_cast<uintptr_t>(g_arena);
  return a >= base && a < base + kArenaBytes;
}

// Under the lock: bytes of the area's rest whose end is aligned to 16 and
// whose start plus skip is aligned to align, or null.
unsigned char* arenaCut(size_t bytes, size_t align) {
  const size_t body = (g_arenaUsed + sizeof(ArenaHeader) + align - 1) & ~(align - 1);
  const size_t end = (body + bytes + 15) & ~size_t{15};
  if (end > kArenaBytes) return nullptr;
  g_arenaUsed = end;
  return g_arena + body;
}

void* arenaAlloc(size_t n, size_t align) {
  if (align < 16) align = 16;
  if (n > kArenaBytes || align > kArenaBytes) return noMemory();
  int cls = 0;
  while (cls < kArenaClasses && (size_t{32} << cls) < n + sizeof(ArenaHeader)) ++cls;
  const bool classed = align == 16 && cls < kArenaClasses;
  unsigned char* body = nullptr;
  {
    ArenaGuard lock;
    if (classed && g_arenaFree[cls] != nullptr) {
      ArenaFree* f = g_arenaFree[cls];
      g_arenaFree[cls] = f->next;
      body = reinterpret_cast<unsigned char*>(f) + sizeof(ArenaHeader);
    } else {
      body = arenaCut(classed ? (size_t{32} << cls) - sizeof(ArenaHeader) : n, align);
    }
  }
  if (body == nullptr) return noMemory();
  auto* header = reinterpret_cast<ArenaHeader*>(body) - 1;
  header->bytes = n;
  header->cls = classed ? static_cast<uint64_t>(cls) : kUnclassed;
  count(kArenaBlocks);
  return body;
}

void arenaFree(void* p) {
  auto* header = static_cast<ArenaHeader*>(p) - 1;
  const uint64_t cls = header->cls;
  if (cls >= kArenaClasses) return;
  auto* f = reinterpret_cast<ArenaFree*>(header);
  ArenaGuard lock;
  f->next = g_arenaFree[cls];
  g_arenaFree[cls] = f;
}

size_t arenaSize(const void* p) { return (static_cast<const ArenaHeader*>(p) - 1)->bytes; }

// --- start-up --------------------------------------------------------------------

// The module's locks first, in their order; then the two spin locks that
// the module's calls may take while they hold one (qdos's heap, the arena),
// which are never held together.
void forkPrepare() {
  module::lockAllForFork();
  qdosHeapLockForFork();
  lockArena();
}
void forkRelease() {
  unlockArena();
  qdosHeapUnlockAfterFork();
  module::unlockAllAfterFork();
}

[[gnu::cold]] [[gnu::noinline]] bool startOrWait() {
  if (!g_initialised.load(std::memory_order_acquire)) return false;
  int s = kUnstarted;
  if (g_state.compare_exchange_strong(s, kStarting, std::memory_order_acq_rel)) {
    {
      Inside inside;
      if (!startModule()) stopProgram("the C allocator cannot serve this program", "");
      g_regularLimit = module::regularBlockLimit(kZone);
      if (g_options.chunkBudget >= 0) qdosSetChunkBudget(g_options.chunkBudget);
      pthread_atfork(forkPrepare, forkRelease, forkRelease);
    }
    g_state.store(kReady, std::memory_order_release);
    return true;
  }
  while (g_state.load(std::memory_order_acquire) != kReady) sched_yield();
  return true;
}

// True when this call may go to the module; false: serve it from the arena.
inline bool moduleServes() {
  if (t_inside) [[unlikely]]
    return false;
  if (g_state.load(std::memory_order_acquire) != kReady) [[unlikely]]
    return startOrWait();
  return true;
}

// --- blocks ------------------------------------------------------------------

inline size_t granules(size_t n) { return (n + kGranule - 1) & ~(kGranule - 1); }
// The body a request of n bytes asks the module for (malloc(0) gets one
// granule), and whether a body of r bytes is too large for a regular chunk,
// so that it lives in a carrier of a big chunk.
inline size_t requestBytes(size_t n) { return n == 0 ? kGranule : granules(n); }
inline bool bigBody(size_t r) { return r + kGlobalOverhead > g_regularLimit; }

void* carrierAlloc(size_t n, size_t align);

inline void* plainOrBig(size_t n) {
  if (n > kLargestRequest) [[unlikely]]
    return noMemory();
  const size_t r = requestBytes(n);
  if (bigBody(r)) [[unlikely]]
    return carrierAlloc(n, kPlainAlignment);
  void* p;
  {
    Inside inside;
    p = g_fs->FSGETSOFT(g_handle, static_cast<uint32_t>(r), kMallocType, kZone);
  }
  return p != nullptr ? p : noMemory();
}

int log2Of(size_t align) { return __builtin_ctzll(align); }

void* markCarried(void* body, size_t align) {
  const auto at = reinterpret_cast<uintptr_t>(body);
  const uintptr_t p = (at + kMarkBytes + align - 1) & ~(uintptr_t{align} - 1);
  auto* b = reinterpret_cast<unsigned char*>(p);
  const auto offset = static_cast<uint32_t>(p - at);
  const auto alignLog = static_cast<uint16_t>(log2Of(align));
  const uint64_t check = p ^ kCarrierKey;
  std::memcpy(b - kOffsetBack, &offset, sizeof offset);
  std::memcpy(b - kMarkBack, &kCarrierMark, sizeof kCarrierMark);
  std::memcpy(b - kAlignLogBack, &alignLog, sizeof alignLog);
  std::memcpy(b - kCheckBack, &check, sizeof check);
  return b;
}

// n bytes aligned to align (a power of two, at least 16) inside a carrier.
void* carrierAlloc(size_t n, size_t align) {
  if (n > kLargestRequest || align > kLargestRequest - n) return noMemory();
  const size_t total = granules(n + align + kMarkBytes);
  if (total > kLargestRequest) return noMemory();
  void* body;
  {
    Inside inside;
    body = g_fs->FSGETSOFT(g_handle, static_cast<uint32_t>(total), kMallocType, kZone);
  }
  return body != nullptr ? markCarried(body, align) : noMemory();
}

// What a pointer given back names. A pointer whose header word is neither
// a carrier's mark nor kMallocType, or whose mark names a carrier outside
// the global pool's chunks, is no block in use that this library handed out
// (released already, an interior pointer, a stranger).
struct Target {
  void* body;      // what the module is given
  uint32_t offset; // from body to the pointer (carriers)
  uint16_t alignLog;
  bool ours;
};

// p's header lies in a chunk of the global pool (holderOfBody).
Target targetOf(void* p) {
  auto* b = static_cast<unsigned char*>(p);
  uint16_t word;  // a plain block's type, or a carrier's mark
  std::memcpy(&word, b - kMarkBack, sizeof word);
  if (word != kCarrierMark) [[likely]]
    return {p, 0, kPlainAlignLog, word == kMallocType};
  uint64_t check;
  std::memcpy(&check, b - kCheckBack, sizeof check);
  if (check != (reinterpret_cast<uintptr_t>(p) ^ kCarrierKey)) return {p, 0, kPlainAlignLog, false};
  Target t{nullptr, 0, 0, true};
  std::memcpy(&t.offset, b - kOffsetBack, sizeof t.offset);
  std::memcpy(&t.alignLog, b - kAlignLogBack, sizeof t.alignLog);
  t.body = b - t.offset;
  // A right check word with a wrong offset is not expected (the word mixes
  // in the library's constant), but the module must not be handed a header
  // outside its memory whatever the bytes in front of p say.
  if (module::holderOfBody(t.body) != module::Holder::kGlobalPool) [[unlikely]]
    return {p, 0, kPlainAlignLog, false};
  return t;
}

// The module is shown the pointer first, so that what it detects (a second
// release, a block outside its chunks) is reported in its own words; a
// pointer it leaves alone (a block header that reads zone 0, for zone-zero
// storage) stops the program all the same. p's header lies in a chunk of
// the module (refuseUnheld), so the module reads only its own memory.
[[noreturn]] void refuseForeign(const char* call, void* p) {
  {
    Inside inside;
    g_fs->FSRLS(g_handle, p);
  }
  stopProgram(call, "was given a pointer this allocator did not hand out, or one released already");
}

// A pointer whose header lies in no chunk of the module is shown to no
// one: reading in front of it could fault (the first bytes of a mapping, a
// big block's chunk gone back to the OS), and no module block lies there.
// One in a chunk the global pool does not hold gets the module's verdict.
inline void refuseUnheld(const char* call, void* p) {
  const module::Holder h = module::holderOfBody(p);
  if (h == module::Holder::kGlobalPool) [[likely]]
    return;
  if (h == module::Holder::kNone)
    stopProgram(call, "was given a pointer into memory this allocator does not hold: not one it handed out, "
                      "or one released already");
  refuseForeign(call, p);
}

// What the module calls the block's size: the bytes the pointer may use.
size_t usableOf(void* p) {
  refuseUnheld("malloc_usable_size()", p);
  const Target t = targetOf(p);
  if (!t.ours) refuseForeign("malloc_usable_size()", p);
  Inside inside;
  return g_fs->FSOSIZE(g_handle, t.body) - t.offset;
}

void releaseBlock(void* p) {
  refuseUnheld("free()", p);
  const Target t = targetOf(p);
  if (!t.ours) [[unlikely]]
    refuseForeign("free()", p);
  Inside inside;
  g_fs->FSRLS(g_handle, t.body);
}

void* alignedAlloc(size_t align, size_t n) {
  count(kAligned);
  if (!moduleServes()) return arenaAlloc(n, align);
  return align <= kPlainAlignment ? plainOrBig(n) : carrierAlloc(n, align);
}

bool powerOfTwo(size_t a) { return a != 0 && (a & (a - 1)) == 0; }

// A block of n bytes holding the first bytes of the oldBytes at from; the
// module block body, which holds them, is released. Null (nothing released)
// without memory.
void* moveTo(const void* from, size_t oldBytes, size_t n, void* body) {
  void* q = plainOrBig(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, from, oldBytes < n ? oldBytes : n);
  Inside inside;
  g_fs->FSRLS(g_handle, body);
  return q;
}

void* resize(void* p, size_t n) {
  refuseUnheld("realloc()", p);
  const Target t = targetOf(p);
  if (!t.ours) refuseForeign("realloc()", p);
  if (n > kLargestRequest) return noMemory();
  if (t.offset != 0) {
    size_t old;
    {
      Inside inside;
      old = g_fs->FSOSIZE(g_handle, t.body);
    }
    const size_t total = granules(n + t.offset);
    // A big block of 16-byte alignment stays big: the module resizes its
    // chunk in place or moves it (mremap), and a big body keeps its place
    // relative to 16, so the pointer keeps its offset.
    if (t.alignLog == kPlainAlignLog && bigBody(old) && bigBody(total)) {
      void* body;
      {
        Inside inside;
        body = module::resizeGlobalSoft(kClientOwner, t.body, static_cast<uint32_t>(total));
      }
      if (body == nullptr) return noMemory();
      constexpr uintptr_t kPhase = kPlainAlignment - 1;
      if ((reinterpret_cast<uintptr_t>(body) & kPhase) == (reinterpret_cast<uintptr_t>(t.body) & kPhase))
        return markCarried(body, kPlainAlignment);
      // Not expected of a big block; keep the contract all the same.
      void* q = moveTo(static_cast<unsigned char*>(body) + t.offset, n, n, body);
      return q != nullptr ? q : noMemory();
    }
    return moveTo(p, old - t.offset, n, t.body);
  }
  const size_t r = requestBytes(n);
  if (bigBody(r)) {
    size_t old;
    {
      Inside inside;
      old = g_fs->FSOSIZE(g_handle, p);
    }
    return moveTo(p, old, n, p);
  }
  void* q;
  {
    // FsInterface has no soft resize: the global pool's own answers null
    // without memory (and logs a refusal, which the host turns into a stop).
    Inside inside;
    q = module::resizeGlobalSoft(kClientOwner, p, static_cast<uint32_t>(r));
  }
  return q != nullptr ? q : noMemory();
}

// --- the summary at exit ------------------------------------------------------------

__attribute__((destructor)) void printSummary() {
  if (!g_options.stats || g_state.load(std::memory_order_acquire) != kReady) return;
  char line[512];
  auto n = [](Count c) { return static_cast<unsigned long long>(g_counts[c].load(std::memory_order_relaxed)); };
  std::snprintf(line, sizeof line,
                "qdmalloc: stats: chunk bytes peak %llu, now %llu; chunks taken %llu, returned %llu, held %llu",
                static_cast<unsigned long long>(qdosPeakChunkBytes()),
                static_cast<unsigned long long>(qdosLiveChunkBytes()),
                static_cast<unsigned long long>(qdosChunksTaken()),
                static_cast<unsigned long long>(qdosChunksReturned()),
                static_cast<unsigned long long>(qdosLiveChunks()));
  writeLine(g_options.logFd, line);
  std::snprintf(line, sizeof line,
                "qdmalloc: stats: calls malloc %llu, free %llu, calloc %llu, realloc %llu, aligned %llu, "
                "usable_size %llu; answered no memory %llu; low-memory episodes %llu; bootstrap blocks %llu",
                n(kMallocs), n(kFrees), n(kCallocs), n(kReallocs), n(kAligned), n(kUsableSize), n(kNoMemory),
                static_cast<unsigned long long>(g_lowMemoryEpisodes.load()), n(kArenaBlocks));
  writeLine(g_options.logFd, line);
}

}  // namespace

void markInitialised() { g_initialised.store(true, std::memory_order_release); }

}  // namespace qdmalloc

using namespace qdmalloc;

namespace {

// malloc and free without their counts, which realloc also calls.
inline void* allocate(size_t n) {
  if (!moduleServes()) [[unlikely]]
    return arenaAlloc(n, 16);
  return plainOrBig(n);
}

inline void release(void* p) {
  if (p == nullptr) return;
  if (inArena(p)) [[unlikely]] {
    arenaFree(p);
    return;
  }
  if (t_inside) [[unlikely]]
    stopProgram("free() of a block the bootstrap arena did not hand out, from inside the memory manager", "");
  if (g_state.load(std::memory_order_acquire) != kReady) [[unlikely]]
    stopProgram("free() of a pointer this allocator did not hand out (before it started)", "");
  releaseBlock(p);
}

}  // namespace

QDMALLOC_EXPORT void* malloc(size_t n) {
  count(kMallocs);
  return allocate(n);
}

QDMALLOC_EXPORT void free(void* p) {
  count(kFrees);
  release(p);
}

QDMALLOC_EXPORT void* calloc(size_t count_, size_t size) {
  count(kCallocs);
  size_t n;
  if (__builtin_mul_overflow(count_, size, &n)) return noMemory();
  if (!moduleServes()) [[unlikely]] {
    void* p = arenaAlloc(n, 16);
    if (p != nullptr) std::memset(p, 0, n);
    return p;
  }
  void* p = plainOrBig(n);
  if (p == nullptr) return nullptr;
  // A big block's chunk is a fresh mapping, zero already.
  if (!bigBody(requestBytes(n))) std::memset(p, 0, n);
  return p;
}

QDMALLOC_EXPORT void* realloc(void* p, size_t n) {
  count(kReallocs);
  if (p == nullptr) return allocate(n);
  if (n == 0) {
    // As the GNU C library does: the block is released, the answer is null.
    release(p);
    return nullptr;
  }
  if (inArena(p)) {
    const size_t old = arenaSize(p);
    void* q = allocate(n);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, old < n ? old : n);
    arenaFree(p);
    return q;
  }
  // Inside the module every block comes from the arena; before start-up
  // there is no other kind.
  if (!moduleServes()) stopProgram("realloc() of a pointer this allocator did not hand out", "");
  return resize(p, n);
}

QDMALLOC_EXPORT void* reallocarray(void* p, size_t count_, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count_, size, &n)) return noMemory();
  return realloc(p, n);
}

QDMALLOC_EXPORT int posix_memalign(void** out, size_t align, size_t n) {
  if (!powerOfTwo(align) || align % sizeof(void*) != 0) return EINVAL;
  const int saved = errno;
  void* p = alignedAlloc(align, n);
  if (p == nullptr) {
    errno = saved;  // posix_memalign answers with its result, errno untouched
    return ENOMEM;
  }
  *out = p;
  return 0;
}

QDMALLOC_EXPORT void* aligned_alloc(size_t align, size_t n) {
  if (!powerOfTwo(align)) {
    errno = EINVAL;
    return nullptr;
  }
  return alignedAlloc(align, n);
}

// memalign as the GNU C library serves it: an alignment that is no power of
// two is rounded up to the next one (0 and 1 to 1, which asks for no more
// than a plain block has), and only an alignment with no power of two above
// it in a size_t is refused.
QDMALLOC_EXPORT void* memalign(size_t align, size_t n) {
  if (align > (SIZE_MAX >> 1) + 1) {
    errno = EINVAL;
    return nullptr;
  }
  return alignedAlloc(std::bit_ceil(align), n);
}

QDMALLOC_EXPORT void* valloc(size_t n) { return alignedAlloc(qdosPageSize(), n); }

QDMALLOC_EXPORT void* pvalloc(size_t n) {
  const size_t page = qdosPageSize();
  if (n > kLargestRequest) return noMemory();
  return alignedAlloc(page, n == 0 ? page : (n + page - 1) & ~(page - 1));
}

QDMALLOC_EXPORT size_t malloc_usable_size(void* p) {
  count(kUsableSize);
  if (p == nullptr) return 0;
  if (inArena(p)) return arenaSize(p);
  if (g_state.load(std::memory_order_acquire) != kReady) return 0;
  return usableOf(p);
}
