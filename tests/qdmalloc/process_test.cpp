// What is seen from outside a process on the preloaded allocator: the stop
// on a pointer the module refuses or that lies in no memory of the module,
// no memory through the chunk budget, the
// options and the summary at exit, and C++ allocation reaching the module.
// Each case runs a child scenario of this program.
#include <errno.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "preload_fixture.h"
#include "scenario.h"

namespace {

using qdmalloc_test::ChildRun;
using qdmalloc_test::runChild;

// --- scenarios ------------------------------------------------------------------

// The compiler must not see through these: the blocks are passed on as
// pointers it cannot follow.
void* volatile g_sink;

// Frees p, then again through g_sink: the second call must stop the program
// before "survived" is printed.
int freeTwice(void* p) {
  g_sink = p;
  std::free(p);
  std::free(g_sink);
  std::puts("survived");
  return 0;
}

QDMALLOC_SCENARIO(double_free) { return freeTwice(std::malloc(100)); }
QDMALLOC_SCENARIO(double_free_aligned) { return freeTwice(aligned_alloc(256, 1000)); }

// Frees a pointer offset bytes into a 200-byte block filled with fill, so
// that the would-be header in front of it reads as fill's bytes.
int freeInterior(unsigned char fill, size_t offset) {
  auto* p = static_cast<unsigned char*>(std::malloc(200));
  std::memset(p, fill, 200);
  g_sink = p + offset;
  std::free(g_sink);
  std::puts("survived");
  return 0;
}

// A would-be header that reads as a block of a zone the global pool refuses.
QDMALLOC_SCENARIO(interior_pointer) { return freeInterior(0x5A, 8); }

// A would-be header that reads zone 0, which the module leaves alone as
// zone-zero storage: the library stops the program itself.
QDMALLOC_SCENARIO(interior_pointer_zone0) { return freeInterior(0, 32); }

// A block too large for a regular chunk has a chunk of its own, which goes
// back to the OS with the block: the second free finds no memory there.
QDMALLOC_SCENARIO(double_free_big) { return freeTwice(std::malloc(size_t{4} << 20)); }

// A pointer 1 MiB into a live big block, whose would-be header reads as
// fill bytes.
QDMALLOC_SCENARIO(interior_pointer_big) {
  const size_t n = size_t{4} << 20;
  auto* p = static_cast<unsigned char*>(std::malloc(n));
  std::memset(p, 0x5A, n);
  g_sink = p + (size_t{1} << 20);
  std::free(g_sink);
  std::puts("survived");
  return 0;
}

// --- pointers into no memory of the module -----------------------------------------
//
// The library must not read in front of them: there may be nothing mapped
// there, and whatever is there is no block of the module's, even when its
// bytes read as one.

// Writes a plain block's type word in front of p, so that a library that
// trusted the word would hand p on as its own block.
unsigned char* dressedAsBlock(unsigned char* p) {
  const uint16_t mallocType = 0x4D41;
  std::memcpy(p - 12, &mallocType, sizeof mallocType);
  return p;
}

// The first byte of a mapping whose page in front is unmapped: a read in
// front of it faults.
unsigned char* mappingStart() {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) std::abort();
  munmap(m, page);
  return static_cast<unsigned char*>(m) + page;
}

int freeAt(unsigned char* p) {
  g_sink = p;
  std::free(g_sink);
  std::puts("survived");
  return 0;
}

alignas(16) unsigned char g_static[256];

QDMALLOC_SCENARIO(free_stack) {
  alignas(16) unsigned char local[256] = {};
  return freeAt(dressedAsBlock(local + 128));
}
QDMALLOC_SCENARIO(free_static) { return freeAt(dressedAsBlock(g_static + 128)); }
QDMALLOC_SCENARIO(free_mapping_start) { return freeAt(mappingStart()); }

QDMALLOC_SCENARIO(realloc_mapping_start) {
  g_sink = mappingStart();
  g_sink = std::realloc(g_sink, 100);
  std::puts("survived");
  return 0;
}
QDMALLOC_SCENARIO(usable_size_mapping_start) {
  g_sink = mappingStart();
  std::printf("%zu\n", malloc_usable_size(g_sink));
  std::puts("survived");
  return 0;
}

QDMALLOC_SCENARIO(realloc_after_free) {
  void* p = std::malloc(100);
  g_sink = p;
  std::free(p);
  g_sink = std::realloc(g_sink, 5000);
  std::puts("survived");
  return 0;
}

// A carrier's mark (docs/malloc.md) whose check word does not match the
// pointer must not be trusted: the offset it holds would hand the module
// whatever block lies that far back.
void writeMark(unsigned char* p, uint32_t offset, uint16_t alignLog, uint64_t check) {
  const uint16_t mark = 0xCA71;
  std::memcpy(p - 16, &offset, sizeof offset);
  std::memcpy(p - 12, &mark, sizeof mark);
  std::memcpy(p - 10, &alignLog, sizeof alignLog);
  std::memcpy(p - 8, &check, sizeof check);
}

// A mark forged inside a plain block, naming that block's own body with a
// check word that is the pointer itself, not the pointer mixed with the
// library's constant.
unsigned char* forgedCarried() {
  auto* block = static_cast<unsigned char*>(std::malloc(512));
  std::memset(block, 0, 512);
  unsigned char* p = block + 256;
  writeMark(p, 256, 4, reinterpret_cast<uintptr_t>(p));
  return p;
}

// A real carrier whose check word was overwritten, as a stray write from
// the block in front of it would.
unsigned char* damagedCarried() {
  g_sink = aligned_alloc(64, 1000);
  auto* p = static_cast<unsigned char*>(g_sink);  // its mark lies in front, out of the compiler's sight
  p[-8] ^= 0x01;
  return p;
}

QDMALLOC_SCENARIO(forged_mark_free) {
  g_sink = forgedCarried();
  std::free(g_sink);
  std::puts("survived");
  return 0;
}
QDMALLOC_SCENARIO(damaged_mark_free) {
  g_sink = damagedCarried();
  std::free(g_sink);
  std::puts("survived");
  return 0;
}
// A mark whose check word is right (the pointer mixed with the library's
// constant) but whose offset reaches 1 GiB back, out of the chunk: the
// carrier it names lies in no memory of the module, so the mark is not
// trusted and the module judges the pointer itself.
QDMALLOC_SCENARIO(forged_offset_free) {
  const uint64_t carrierKey = 0x51444D414C4C4F43ull;
  auto* block = static_cast<unsigned char*>(std::malloc(512));
  std::memset(block, 0, 512);
  unsigned char* p = block + 256;
  writeMark(p, uint32_t{1} << 30, 4, reinterpret_cast<uintptr_t>(p) ^ carrierKey);
  return freeAt(p);
}

QDMALLOC_SCENARIO(damaged_mark_realloc) {
  g_sink = damagedCarried();
  g_sink = std::realloc(g_sink, 5000);
  std::puts("survived");
  return 0;
}

// realloc of an aligned block copies the bytes the pointer may use and no
// more: the carrier holds its alignment's room in front of the pointer, and
// the same number of bytes behind the usable ones lie past the carrier's
// end. A 4096-aligned big block starts a page into its chunk's mapping, so
// that room is nearly a page; the block is placed at the end of the
// mapping, right under a page no one may read, so that a copy that runs
// past the block's end touches that page and the program dies by SIGSEGV.
//
// The guard: a reservation of a hole larger than the chunk's mapping and one
// page, of which all but the top page is given back; the next mapping that
// fits takes the top of the hole, right under the guard (Linux places
// mappings top down). The block's size changes from one attempt to the
// next until its end lies within half a page of the mapping's end, and a
// placement that missed is tried again. Exit status 0: the block moved
// whole; 1: its bytes changed; 2: no placement under the guard.
QDMALLOC_SCENARIO(aligned_realloc_under_guard) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t hole = size_t{512} << 10;
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto* reserved = static_cast<unsigned char*>(
        mmap(nullptr, hole + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (reserved == MAP_FAILED) return 3;
    unsigned char* guard = reserved + hole;
    munmap(reserved, hole);
    const size_t n = 320000 + static_cast<size_t>(attempt % 8) * 512;
    auto* p = static_cast<unsigned char*>(aligned_alloc(4096, n));
    if (p == nullptr) return 4;
    const size_t usable = malloc_usable_size(p);
    unsigned char* end = p + usable;
    std::printf("attempt %d: %zu bytes end at %p, the guard starts at %p\n", attempt, n, static_cast<void*>(end),
                static_cast<void*>(guard));
    if (end > guard || guard - end >= static_cast<ptrdiff_t>(page / 2)) {
      std::free(p);
      munmap(guard, page);
      continue;
    }
    for (size_t i = 0; i < usable; ++i) p[i] = static_cast<unsigned char>(i * 13);
    auto* q = static_cast<unsigned char*>(std::realloc(p, usable + 100000));
    if (q == nullptr) return 5;
    for (size_t i = 0; i < usable; ++i)
      if (q[i] != static_cast<unsigned char>(i * 13)) {
        std::printf("byte %zu of %zu changed by the move\n", i, usable);
        return 1;
      }
    std::free(q);
    munmap(guard, page);
    std::printf("moved from under the guard after %d attempts\n", attempt + 1);
    return 0;
  }
  std::puts("no block could be placed under the guard");
  return 2;
}

// With chunk_budget=0 no chunk can be had after start-up: allocation fails
// once the set-up's chunks are used up, with ENOMEM, and succeeds again
// after a release. A big block needs a chunk of its own and fails at once.
QDMALLOC_SCENARIO(no_memory) {
  int failures = 0;
  auto expect = [&](bool ok, const char* what) {
    if (!ok) {
      std::printf("FAILED: %s (errno %d)\n", what, errno);
      ++failures;
    }
  };
  errno = 0;
  expect(std::malloc(1 << 20) == nullptr && errno == ENOMEM, "a big block without a chunk is no memory");
  void* q = nullptr;
  expect(posix_memalign(&q, 64, 1 << 20) == ENOMEM, "posix_memalign answers ENOMEM");
  errno = 0;
  expect(aligned_alloc(4096, 1 << 20) == nullptr && errno == ENOMEM, "aligned_alloc sets ENOMEM");

  void* small = std::malloc(100);
  expect(small != nullptr, "a small block from the set-up's chunks");
  std::memset(small, 0x33, 100);
  errno = 0;
  expect(std::realloc(small, 1 << 20) == nullptr && errno == ENOMEM, "a realloc into a big block is no memory");
  auto* s = static_cast<unsigned char*>(small);
  expect(s[0] == 0x33 && s[99] == 0x33, "a refused realloc leaves the block as it was");

  std::vector<void*> held;
  errno = 0;
  void* p = nullptr;
  for (int i = 0; i < 1000000 && (p = std::malloc(4000)) != nullptr; ++i) held.push_back(p);
  expect(p == nullptr && errno == ENOMEM, "regular blocks run out with ENOMEM");
  expect(held.size() > 10, "the set-up's chunks served some blocks first");
  errno = 0;
  expect(std::calloc(1, 4000) == nullptr && errno == ENOMEM, "calloc runs out too");
  for (void* b : held) std::free(b);
  void* again = std::malloc(4000);
  expect(again != nullptr, "a block is served again after the releases");
  std::free(again);
  std::free(small);
  std::printf("no_memory: %d failures, %zu blocks before the end\n", failures, held.size());
  return failures == 0 ? 0 : 1;
}

// C++ allocation: objects, containers and strings, many times over; the
// parent reads the call counts of the summary.
QDMALLOC_SCENARIO(cxx_new_delete) {
  int failures = 0;
  for (int i = 0; i < 10000; ++i) {
    auto* v = new std::vector<int>(static_cast<size_t>(i % 100 + 1), i);
    auto s = std::make_unique<std::string>(static_cast<size_t>(i % 300 + 20), 'x');
    auto* arr = new double[static_cast<size_t>(i % 50 + 1)];
    arr[0] = i;
    if ((*v)[0] != i || (*s)[19] != 'x' || arr[0] != i) ++failures;
    delete[] arr;
    delete v;
  }
  struct alignas(128) Wide {
    char bytes[300];
  };
  for (int i = 0; i < 1000; ++i) {
    auto* w = new Wide;
    if (reinterpret_cast<uintptr_t>(w) % 128 != 0) ++failures;
    delete w;
  }
  std::printf("cxx: %d failures\n", failures);
  return failures == 0 ? 0 : 1;
}

QDMALLOC_SCENARIO(plain_run) {
  for (int i = 0; i < 100; ++i) std::free(std::malloc(static_cast<size_t>(i) * 10));
  std::puts("plain run done");
  return 0;
}

// --- cases ---------------------------------------------------------------------

using Process = qdmalloc_test::PreloadedTest;

void expectStopped(const ChildRun& run, const std::string& message) {
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT)
      << "status " << run.status << ", output:\n" << run.out;
  EXPECT_NE(run.out.find(message), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("the program was stopped"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("survived"), std::string::npos) << run.out;
}

// A pointer in the module's memory gets the module's verdict; one in no
// memory of the module the library's own, before anything in front of it is
// read. Either ends in SIGABRT, never SIGSEGV.
TEST_F(Process, BadPointersStopTheProgramWithAMessage) {
  struct Case {
    const char* scenario;
    const char* message;
  };
  const Case cases[] = {
      {"double_free", "refused a call: GlobalFSRLS02"},
      {"double_free_aligned", "refused a call: GlobalFSRLS02"},
      {"double_free_big", "free() was given a pointer into memory this allocator does not hold"},
      {"interior_pointer", "refused a call: GlobalFSRLS0"},
      {"interior_pointer_zone0", "free() was given a pointer this allocator did not hand out"},
      {"interior_pointer_big", "refused a call: GlobalFSRLS0"},
      {"free_stack", "free() was given a pointer into memory this allocator does not hold"},
      {"free_static", "free() was given a pointer into memory this allocator does not hold"},
      {"free_mapping_start", "free() was given a pointer into memory this allocator does not hold"},
      {"realloc_mapping_start", "realloc() was given a pointer into memory this allocator does not hold"},
      {"usable_size_mapping_start",
       "malloc_usable_size() was given a pointer into memory this allocator does not hold"},
      {"realloc_after_free", "GlobalFSRESIZE0"},
      {"forged_mark_free", "refused a call: GlobalFSRLS0"},
      {"forged_offset_free", "refused a call: GlobalFSRLS0"},
      {"damaged_mark_free", "refused a call: GlobalFSRLS0"},
      {"damaged_mark_realloc", "refused a call: GlobalFSRLS0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    expectStopped(runChild(c.scenario, nullptr), c.message);
  }
}

TEST_F(Process, AnAlignedReallocReadsNothingPastTheBlock) {
  const ChildRun run = runChild("aligned_realloc_under_guard", nullptr);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << "status " << run.status << ", ended by signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0)
      << ", output:\n" << run.out;
  EXPECT_NE(run.out.find("moved from under the guard"), std::string::npos) << run.out;
}

TEST_F(Process, ChunkBudgetMakesAllocationRunOutWithEnomem) {
  const ChildRun run = runChild("no_memory", "chunk_budget=0,stats=1");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out;
  EXPECT_NE(run.out.find("no_memory: 0 failures"), std::string::npos) << run.out;
  // The summary counts the calls answered with ENOMEM (at least the six
  // the scenario makes) and the module's low-memory notices.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.out, m, std::regex("answered no memory ([0-9]+); low-memory episodes ([0-9]+)")))
      << run.out;
  EXPECT_GE(std::stoull(m[1]), 6u);
  EXPECT_GE(std::stoull(m[2]), 1u);
  EXPECT_NE(run.out.find("Temporary memory is low"), std::string::npos) << run.out;
  // The module's own line for a soft no-memory answer reaches the event log.
  EXPECT_NE(run.out.find("Memory Mgr: UWFSGONE in GlobalFSGET"), std::string::npos) << run.out;
}

TEST_F(Process, CxxAllocationGoesThroughMalloc) {
  const ChildRun run = runChild("cxx_new_delete", "stats=1");
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out;
  EXPECT_NE(run.out.find("cxx: 0 failures"), std::string::npos) << run.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.out, m, std::regex("calls malloc ([0-9]+), free ([0-9]+)"))) << run.out;
  // 30,000 objects of the loop (the vector's own buffer, the string's,
  // the array) and the wide ones, each through malloc and back.
  EXPECT_GE(std::stoull(m[1]), 31000u) << run.out;
  EXPECT_GE(std::stoull(m[2]), 31000u) << run.out;
  EXPECT_NE(run.out.find("aligned "), std::string::npos);
}

TEST_F(Process, StatsGoToTheLogFileAndUnknownKeysAreWarnedOf) {
  char path[] = "/tmp/qdmalloc_log_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(path);  // the library creates it
  const std::string options = std::string("stats=1,log=") + path + ",GlobalSubPools=2,NoSuchKey=3";
  const ChildRun run = runChild("plain_run", options.c_str());
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out;
  EXPECT_NE(run.out.find("plain run done"), std::string::npos);
  EXPECT_EQ(run.out.find("qdmalloc:"), std::string::npos) << "nothing of the library on stderr:\n" << run.out;

  FILE* log = std::fopen(path, "r");
  ASSERT_NE(log, nullptr);
  std::string text;
  char line[1024];
  while (std::fgets(line, sizeof line, log) != nullptr) text += line;
  std::fclose(log);
  struct stat st {};
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  unlink(path);
  EXPECT_NE(text.find("unknown key 'NoSuchKey' ignored"), std::string::npos) << text;
  EXPECT_EQ(text.find("GlobalSubPools' ignored"), std::string::npos) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("chunk bytes peak ([0-9]+), now ([0-9]+); chunks taken ([0-9]+), "
                                                    "returned ([0-9]+), held ([0-9]+)")))
      << text;
  EXPECT_GT(std::stoull(m[1]), 0u);
  EXPECT_GE(std::stoull(m[1]), std::stoull(m[2]));
  EXPECT_GT(std::stoull(m[3]), 0u) << "the module took its chunks";
  EXPECT_LE(std::stoull(m[5]), std::stoull(m[3])) << "no more chunks held than taken";
  ASSERT_TRUE(std::regex_search(text, m, std::regex("calls malloc ([0-9]+), free ([0-9]+)"))) << text;
  EXPECT_GE(std::stoull(m[1]), 100u);
}

TEST_F(Process, ABadModuleValueFailsTheStartWithTheModulesAnswer) {
  // A value that is no number is a reader error: the module's set-up
  // fails, and the library says so rather than serve the program.
  const ChildRun run = runChild("plain_run", "IncrementSizeForCommonPool=many");
  EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out;
  EXPECT_NE(run.out.find("the memory manager did not start: modConstruct answered 1"), std::string::npos)
      << run.out;
}

}  // namespace
