// FSSTACKCHECK on threads whose stacks have a known size (or a known place),
// so that the limit, the cached per-thread value and the boundary between a
// passing and a signalled check can be computed from the stack itself.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <functional>

#include "pools/locks.h"
#include "support/module_fixture.h"

namespace qdmm {
namespace {

constexpr size_t kStackSize = 1u << 20;
constexpr uintptr_t kReserve = 65535;

void* trampoline(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

// Runs body on a new thread with a stack of `size` bytes; with `memory`, on
// that memory as its stack.
void onThread(size_t size, const std::function<void()>& body, void* memory = nullptr) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  if (memory != nullptr) {
    ASSERT_EQ(pthread_attr_setstack(&attr, memory, size), 0);
  } else {
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
  }
  std::function<void()> copy = body;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &copy), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// The calling thread's value of the module's stack-limit key (0: none yet).
uintptr_t cachedLimit() {
  void* value = nullptr;
  EXPECT_GE(sltskyg(g_locks.threadContext, &g_locks.stackLimitKey, &value), 0);
  return reinterpret_cast<uintptr_t>(value);
}

// The allocation base of the calling thread's stack.
uintptr_t stackBase(const void* onStack) {
  uintptr_t base = 0, page = 0;
  EXPECT_EQ(qdosStackRegion(onStack, &base, &page), 0);
  return base;
}

class StackCheckTest : public test::ModuleFixture {
 protected:
  void SetUp() override {
    test::ModuleFixture::SetUp();
    if (HasFatalFailure()) return;
    h_ = newWorkspace();
  }

  // The signal a check ends with; a check that returns fails the test.
  qdhost::Signal checkSignal(uint32_t needed) {
    try {
      uintptr_t passed = fs()->FSSTACKCHECK(h_, needed);
      ADD_FAILURE() << "check for " << needed << " bytes passed with " << passed;
    } catch (const qdhost::Signal& s) {
      return s;
    }
    return qdhost::Signal(qdhost::Route::Direct, qdhost::SignalKind::Error, "<none>", 0, nullptr);
  }

  void expectStackSignal(uint32_t needed) {
    qdhost::Signal s = checkSignal(needed);
    EXPECT_EQ(s.route(), qdhost::Route::Workspace);
    EXPECT_EQ(s.kind(), qdhost::SignalKind::NoMemory);
    EXPECT_EQ(s.value(), 4096u);
    EXPECT_EQ(s.handle(), h_);
  }

  QdHandle h_ = nullptr;
};

TEST_F(StackCheckTest, AmpleStackReturnsTheLimitAndCachesBasePlusReserve) {
  onThread(kStackSize, [&] {
    volatile char here = 0;
    const uintptr_t base = stackBase(const_cast<char*>(&here));
    EXPECT_EQ(cachedLimit(), 0u);
    const uintptr_t first = fs()->FSSTACKCHECK(h_, 0);
    EXPECT_EQ(first, base + kReserve);
    EXPECT_EQ(cachedLimit(), base + kReserve);
    for (uint32_t needed : {1u, 2048u, 4096u, 16384u}) EXPECT_EQ(fs()->FSSTACKCHECK(h_, needed), first) << needed;
    EXPECT_EQ(cachedLimit(), first);
  });
}

TEST_F(StackCheckTest, NeedingAboutTheWholeRemainingStackSignalsNoMemory) {
  onThread(kStackSize, [&] {
    volatile char here = 0;
    const auto at = reinterpret_cast<uintptr_t>(&here);
    const uintptr_t base = stackBase(const_cast<char*>(&here));
    const auto remaining = static_cast<uint32_t>(at - base);
    ASSERT_GT(remaining, kReserve + 64 * 1024);
    // The check's own frame lies a little below this one: 16 KiB either side
    // of the reserve decides.
    EXPECT_NE(fs()->FSSTACKCHECK(h_, remaining - kReserve - 16384), 0u);
    expectStackSignal(remaining - kReserve + 16384);
    expectStackSignal(remaining);
    expectStackSignal(0xFFFFFFFFu);
    // A failed check changes nothing: the next small one passes again.
    EXPECT_EQ(fs()->FSSTACKCHECK(h_, 64), base + kReserve);
  });
}

TEST_F(StackCheckTest, NeededAboveTheProbeAddressFailsWithoutWrapAround) {
  // A stack below 2 GiB, so that a 32-bit byte count can exceed the address
  // of the check's own frame.
  void* stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (stack == MAP_FAILED) GTEST_SKIP() << "no memory below 2 GiB";
  onThread(
      kStackSize,
      [&] {
        volatile char here = 0;
        const auto at = reinterpret_cast<uintptr_t>(&here);
        ASSERT_LT(at, uintptr_t{1} << 32);
        EXPECT_NE(fs()->FSSTACKCHECK(h_, 1024), 0u);  // this stack works as any other
        expectStackSignal(static_cast<uint32_t>(at) + 4096);
        expectStackSignal(0xFFFFFFFFu);
      },
      stack);
  munmap(stack, kStackSize);
}

TEST_F(StackCheckTest, EachThreadCachesItsOwnLimit) {
  onThread(kStackSize, [&] {
    volatile char here = 0;
    const uintptr_t limitA = fs()->FSSTACKCHECK(h_, 100);
    EXPECT_EQ(limitA, stackBase(const_cast<char*>(&here)) + kReserve);
    onThread(kStackSize / 2, [&] {
      volatile char there = 0;
      EXPECT_EQ(cachedLimit(), 0u);  // nothing inherited from the creating thread
      const uintptr_t limitB = fs()->FSSTACKCHECK(h_, 100);
      EXPECT_EQ(limitB, stackBase(const_cast<char*>(&there)) + kReserve);
      EXPECT_NE(limitB, limitA);
      EXPECT_EQ(cachedLimit(), limitB);
    });
    EXPECT_EQ(cachedLimit(), limitA);
    EXPECT_EQ(fs()->FSSTACKCHECK(h_, 100), limitA);
  });
}

TEST_F(StackCheckTest, CachedLimitOfAnotherStackIsCheckedAgainstTheCurrentOne) {
  onThread(kStackSize, [&] {
    volatile char here = 0;
    const auto at = reinterpret_cast<uintptr_t>(&here);
    const uintptr_t base = stackBase(const_cast<char*>(&here));
    // A limit above this stack position, as if cached while the thread ran
    // on another stack: the quick test fails, the current stack decides.
    const uintptr_t foreign = at + (1u << 20);
    ASSERT_GE(sltskys(g_locks.threadContext, &g_locks.stackLimitKey, reinterpret_cast<void*>(foreign)), 0);
    EXPECT_EQ(fs()->FSSTACKCHECK(h_, 4096), base + kReserve + 4096);
    EXPECT_EQ(cachedLimit(), foreign);  // the second test does not update the key
    expectStackSignal(static_cast<uint32_t>(at - base));
  });
}

}  // namespace
}  // namespace qdmm
