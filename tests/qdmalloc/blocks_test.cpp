// The C allocator's contracts, block by block: alignment, the aligned
// family, calloc, usable size and realloc, across the sizes where the
// module's paths change (the smallest blocks, granule edges, the largest
// regular block of a 256 KiB chunk, big chunks).
#include <errno.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "preload_fixture.h"

namespace {

using qdmalloc_test::holdsStamp;
using qdmalloc_test::stamp;

// 262112 + 32 bytes of header and tail is the largest block of a default
// 256 KiB chunk; one byte more takes a big chunk.
const size_t kSizes[] = {0,    1,     8,     15,     16,     17,     24,     31,      32,        33,
                         48,   63,    64,    100,    255,    256,    1000,   4095,    4096,      65536,
                         262000, 262112, 262113, 300000, 1 << 20, 5 << 20};

bool aligned(const void* p, size_t a) { return reinterpret_cast<uintptr_t>(p) % a == 0; }

using Blocks = qdmalloc_test::PreloadedTest;

TEST_F(Blocks, EveryBlockIsAlignedUsableAndItsOwn) {
  std::vector<void*> live;
  for (int round = 0; round < 3; ++round) {
    for (size_t n : kSizes) {
      void* p = std::malloc(n);
      ASSERT_NE(p, nullptr) << n;
      EXPECT_TRUE(aligned(p, alignof(std::max_align_t))) << "size " << n << " at " << p;
      const size_t usable = malloc_usable_size(p);
      EXPECT_GE(usable, n);
      // Every usable byte is writable, and writing it damages no
      // neighbour: the contents are checked after all blocks were filled.
      stamp(p, usable, static_cast<unsigned char>(n));
      live.push_back(p);
    }
  }
  for (size_t i = 0; i < live.size(); ++i) {
    const size_t n = kSizes[i % std::size(kSizes)];
    EXPECT_TRUE(holdsStamp(live[i], malloc_usable_size(live[i]), static_cast<unsigned char>(n))) << "size " << n;
  }
  for (void* p : live) std::free(p);
}

TEST_F(Blocks, FreeOfNullDoesNothingAndReallocOfNullAllocates) {
  std::free(nullptr);
  void* p = std::realloc(nullptr, 40);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(malloc_usable_size(p), 40u);
  EXPECT_EQ(malloc_usable_size(nullptr), 0u);
  std::free(p);
}

TEST_F(Blocks, ReallocToZeroReleasesAndAnswersNull) {
  void* p = std::malloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::realloc(p, 0), nullptr);
}

// Sizes come through a volatile so that the compiler does not refuse the
// calls it can see are too large.
volatile size_t g_huge = SIZE_MAX;

TEST_F(Blocks, TooLargeRequestsAreNoMemory) {
  for (size_t n : {size_t{g_huge}, g_huge / 2, size_t{1} << 40, size_t{0x80000000u}}) {
    errno = 0;
    EXPECT_EQ(std::malloc(n), nullptr) << n;
    EXPECT_EQ(errno, ENOMEM) << n;
  }
  void* p = std::malloc(10);
  errno = 0;
  EXPECT_EQ(std::realloc(p, g_huge), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  std::free(p);  // untouched by the refused realloc
}

// The aligned family, for every power of two from 1 to 2 MiB and sizes on
// both sides of the big-chunk edge.
TEST_F(Blocks, AlignedFamilyHonoursEveryPowerOfTwo) {
  const size_t sizes[] = {1, 100, 5000, 262112, 300000};
  for (size_t align = 1; align <= (size_t{1} << 21); align *= 2) {
    for (size_t n : sizes) {
      void* a = aligned_alloc(align, n);
      void* m = memalign(align, n);
      void* q = nullptr;
      const int rc = align >= sizeof(void*) ? posix_memalign(&q, align, n) : 0;
      for (void* p : {a, m, q}) {
        if (p == nullptr && align < sizeof(void*)) continue;  // posix_memalign not asked
        ASSERT_NE(p, nullptr) << "align " << align << " size " << n;
        EXPECT_TRUE(aligned(p, align < 16 ? 16 : align)) << "align " << align << " size " << n << " at " << p;
        const size_t usable = malloc_usable_size(p);
        EXPECT_GE(usable, n);
        stamp(p, usable, static_cast<unsigned char>(align));
      }
      EXPECT_EQ(rc, 0);
      for (void* p : {a, m, q}) {
        if (p == nullptr) continue;
        EXPECT_TRUE(holdsStamp(p, malloc_usable_size(p), static_cast<unsigned char>(align)));
        std::free(p);
      }
    }
  }
}

// Each aligned entry's answer to an alignment, as the GNU C library gives
// it: memalign rounds an alignment that is no power of two up to the next
// one (0 and 1 ask for nothing beyond a plain block); posix_memalign wants a
// power of two that is a multiple of sizeof(void*), aligned_alloc a power of
// two. An alignment that can be had at all but not with the memory there is
// is no memory.
struct Answer {
  int error;     // 0: served
  size_t align;  // what the pointer must be a multiple of when served
};

struct AlignmentCase {
  size_t align;
  Answer memalign, posixMemalign, alignedAlloc;
};

constexpr Answer served(size_t a) { return {0, a < 16 ? 16 : a}; }
constexpr Answer kInvalid{EINVAL, 0};
constexpr Answer kNoMemory{ENOMEM, 0};
constexpr size_t kTopPower = (SIZE_MAX >> 1) + 1;

const AlignmentCase kAlignmentCases[] = {
    {0, served(16), kInvalid, kInvalid},
    {1, served(16), kInvalid, served(16)},
    {2, served(16), kInvalid, served(16)},
    {3, served(16), kInvalid, kInvalid},
    {4, served(16), kInvalid, served(16)},
    {8, served(16), served(16), served(16)},
    {24, served(32), kInvalid, kInvalid},
    {48, served(64), kInvalid, kInvalid},
    {64, served(64), served(64), served(64)},
    {100, served(128), kInvalid, kInvalid},
    {4096, served(4096), served(4096), served(4096)},
    {5000, served(8192), kInvalid, kInvalid},
    {size_t{1} << 40, kNoMemory, kNoMemory, kNoMemory},
    {kTopPower, kNoMemory, kNoMemory, kNoMemory},
    {kTopPower + 1, kInvalid, kInvalid, kInvalid},
    {SIZE_MAX, kInvalid, kInvalid, kInvalid},
};

TEST_F(Blocks, EachAlignedEntryAnswersAnAlignmentAsTheCLibraryDoes) {
  struct Served {
    void* p;
    unsigned char seed;
  };
  std::vector<Served> live;
  for (const AlignmentCase& c : kAlignmentCases) {
    for (size_t n : {size_t{100}, size_t{300000}}) {
      struct Call {
        const char* name;
        Answer expected;
        int error;
        void* p;
      };
      void* fromPosix = reinterpret_cast<void*>(0x1);
      const int posixRc = posix_memalign(&fromPosix, c.align, n);
      Call calls[3] = {{"memalign", c.memalign, 0, nullptr},
                       {"posix_memalign", c.posixMemalign, posixRc, posixRc == 0 ? fromPosix : nullptr},
                       {"aligned_alloc", c.alignedAlloc, 0, nullptr}};
      if (posixRc != 0) {
        EXPECT_EQ(fromPosix, reinterpret_cast<void*>(0x1)) << "the out pointer is left alone on failure";
      }
      errno = 0;
      calls[0].p = memalign(c.align, n);
      calls[0].error = calls[0].p == nullptr ? errno : 0;
      errno = 0;
      calls[2].p = aligned_alloc(c.align, n);
      calls[2].error = calls[2].p == nullptr ? errno : 0;
      for (const Call& call : calls) {
        SCOPED_TRACE(testing::Message() << call.name << "(" << c.align << ", " << n << ")");
        EXPECT_EQ(call.error, call.expected.error);
        if (call.p == nullptr) continue;
        EXPECT_TRUE(call.expected.error == 0 && aligned(call.p, call.expected.align)) << "at " << call.p;
        const size_t usable = malloc_usable_size(call.p);
        EXPECT_GE(usable, n);
        const auto seed = static_cast<unsigned char>(live.size() * 31 + 1);
        stamp(call.p, usable, seed);
        live.push_back({call.p, seed});
      }
    }
  }
  // Every usable byte was the block's own: no block's stamp ran into another.
  for (const Served& s : live) {
    EXPECT_TRUE(holdsStamp(s.p, malloc_usable_size(s.p), s.seed)) << "at " << s.p;
    std::free(s.p);
  }
}

TEST_F(Blocks, VallocAndPvallocArePageAligned) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t n : {size_t{0}, size_t{1}, page, page + 1, size_t{300000}}) {
    void* v = valloc(n);
    void* pv = pvalloc(n);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(pv, nullptr);
    EXPECT_TRUE(aligned(v, page));
    EXPECT_TRUE(aligned(pv, page));
    EXPECT_GE(malloc_usable_size(v), n);
    // pvalloc rounds the size up to whole pages.
    EXPECT_GE(malloc_usable_size(pv), n == 0 ? page : (n + page - 1) / page * page);
    std::memset(pv, 0xA5, malloc_usable_size(pv));
    std::free(v);
    std::free(pv);
  }
}

TEST_F(Blocks, CallocZeroesReusedMemoryAndRefusesOverflow) {
  // Dirty blocks of each size go back first, so that calloc is likely to get
  // their memory again.
  for (size_t n : kSizes) {
    void* dirty = std::malloc(n);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xEE, malloc_usable_size(dirty));
    std::free(dirty);
    auto* p = static_cast<unsigned char*>(std::calloc(1, n));
    ASSERT_NE(p, nullptr);
    size_t nonzero = 0;
    for (size_t i = 0; i < n; ++i) nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u) << "calloc of " << n;
    std::free(p);
  }
  struct Overflow {
    size_t count, size;
  };
  for (const Overflow& o : {Overflow{g_huge, 2}, Overflow{size_t{1} << 33, size_t{1} << 31},
                            Overflow{g_huge / 3 + 1, 3}}) {
    errno = 0;
    EXPECT_EQ(std::calloc(o.count, o.size), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(reallocarray(nullptr, o.count, o.size), nullptr);
    EXPECT_EQ(errno, ENOMEM);
  }
}

// realloc keeps the contents up to the smaller size through every kind of
// change: in place, moved within regular chunks, into a big chunk, between
// big chunks, back to a regular block; also for a block that was aligned.
TEST_F(Blocks, ReallocKeepsContentsGrowingAndShrinking) {
  const size_t path[] = {1, 40, 100, 33, 1000, 4096, 262112, 262113, 300000, 5 << 20, 6 << 20,
                         1 << 20, 300000, 262000, 5000, 64, 7};
  for (int aligned64 = 0; aligned64 < 2; ++aligned64) {
    void* p = aligned64 ? aligned_alloc(64, path[0]) : std::malloc(path[0]);
    ASSERT_NE(p, nullptr);
    size_t have = path[0];
    stamp(p, have, 3);
    for (size_t n : path) {
      void* q = std::realloc(p, n);
      ASSERT_NE(q, nullptr) << n;
      EXPECT_TRUE(aligned(q, 16)) << n;
      const size_t kept = have < n ? have : n;
      EXPECT_TRUE(holdsStamp(q, kept, 3)) << "after realloc to " << n << " from " << have;
      EXPECT_GE(malloc_usable_size(q), n);
      stamp(q, n, 3);
      p = q;
      have = n;
    }
    std::free(p);
  }
}

TEST_F(Blocks, ReallocarrayMultiplies) {
  auto* p = static_cast<int*>(reallocarray(nullptr, 10, sizeof(int)));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 10; ++i) p[i] = i;
  p = static_cast<int*>(reallocarray(p, 100000, sizeof(int)));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], i);
  EXPECT_GE(malloc_usable_size(p), 100000 * sizeof(int));
  std::free(p);
}

}  // namespace
