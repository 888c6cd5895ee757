// Block poisoning (QDMM_BLOCK_POISONING) under AddressSanitizer: the
// poisoning copy of the module makes a use after release, an overrun into
// the slack or the neighbour's tags, and an underrun into the header
// reports of their own, although all of them stay inside one of the
// module's chunks; and a workload through every path the option touches
// runs without a single report, which shows that the module's own reads of
// tags, headers and links are left alone. Built with the asan preset only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace qdmm::e2e {
namespace {

// Read one byte the way a careless module would.
uint8_t touch(const void* p) { return *static_cast<const volatile uint8_t*>(p); }

class PoisonTest : public E2eTest {
 protected:
  void SetUp() override {
    const char* plain = std::getenv("QDMM_MODULE_PATH");
    plain_ = plain != nullptr ? plain : "";
    setenv("QDMM_MODULE_PATH", QDMM_POISONED_MODULE, 1);
    E2eTest::SetUp();
    if (HasFatalFailure()) return;
    start();
  }
  void TearDown() override {
    E2eTest::TearDown();
    setenv("QDMM_MODULE_PATH", plain_.c_str(), 1);
  }
  std::string plain_;
};

struct Misuse {
  const char* name;
  void (*run)(const QdFsInterface* fs, const QdArInterface* ar, QdHandle h, QdHandle g);
};

const Misuse kMisuses[] = {
    {"use after release",
     [](const QdFsInterface* fs, const QdArInterface*, QdHandle h, QdHandle) {
       auto* b = static_cast<uint8_t*>(fs->FSGET(h, 100, 7, 3));
       fs->FSRLS(h, b);
       touch(b + 50);
     }},
    {"one byte past the request, in the slack",
     [](const QdFsInterface* fs, const QdArInterface*, QdHandle h, QdHandle) {
       auto* b = static_cast<uint8_t*>(fs->FSGET(h, 10, 7, 3));
       std::memset(b, 1, 10);
       touch(b + 10);
     }},
    {"one byte past a request that fills its block, into the tags",
     [](const QdFsInterface* fs, const QdArInterface*, QdHandle h, QdHandle) {
       auto* b = static_cast<uint8_t*>(fs->FSGET(h, 40, 7, 3));  // 40 + 24 = a 64-byte block
       auto* next = static_cast<uint8_t*>(fs->FSGET(h, 40, 7, 3));
       std::memset(b, 1, 40);
       std::memset(next, 1, 40);
       touch(b + 40);
     }},
    {"one byte before the body, the header",
     [](const QdFsInterface* fs, const QdArInterface*, QdHandle h, QdHandle) {
       auto* b = static_cast<uint8_t*>(fs->FSGET(h, 64, 7, 3));
       touch(b - 1);
     }},
    {"past the new size after a shrink in place",
     [](const QdFsInterface* fs, const QdArInterface*, QdHandle h, QdHandle) {
       auto* b = static_cast<uint8_t*>(fs->FSGET(h, 400, 7, 3));
       EXPECT_EQ(fs->FSRESIZE(h, b, 50), b);
       touch(b + 200);
     }},
    {"a big block, one byte past the request",
     [](const QdFsInterface* fs, const QdArInterface*, QdHandle h, QdHandle) {
       auto* b = static_cast<uint8_t*>(fs->FSGET(h, (1u << 20) + 3, 7, 3));
       touch(b + (1u << 20) + 3);
     }},
    {"a global block after release",
     [](const QdFsInterface* fs, const QdArInterface*, QdHandle, QdHandle g) {
       auto* b = static_cast<uint8_t*>(fs->FSGET(g, 100, 7, 3));
       fs->FSRLS(g, b);
       touch(b);
     }},
    {"a global block, one byte past the request",
     [](const QdFsInterface* fs, const QdArInterface*, QdHandle, QdHandle g) {
       auto* b = static_cast<uint8_t*>(fs->FSGET(g, 33, 7, 4));
       touch(b + 33);
     }},
    {"an array after ARFREE",
     [](const QdFsInterface*, const QdArInterface* ar, QdHandle h, QdHandle) {
       void* a = ar->ARCREATE(h, 8, 10, 10, 3);
       void* data = a;
       ar->ARFREE(h, &a);
       touch(data);
     }},
};

TEST_F(PoisonTest, MisusesInsideAChunkAreReported) {
  QdHandle h = newWorkspace();
  QdHandle g = host().globalHandle(host().addModule("Sql Engine"));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Misuse& m : kMisuses) {
    SCOPED_TRACE(m.name);
    EXPECT_DEATH(m.run(fs(), host().ar(), h, g), "AddressSanitizer: use-after-poison");
  }
}

// Every path the option touches, with the module reading and writing its
// own tags, headers, links and free blocks all the while: the first of
// those accesses that ASan checked would end the test.
TEST_F(PoisonTest, TheModulesOwnAccessesAreNotReported) {
  QdHandle h = newWorkspace();
  QdHandle other = newWorkspace();
  QdHandle g = host().globalHandle(host().addModule("Sql Engine"));
  const QdArInterface* ar = host().ar();
  std::vector<uint8_t*> kept;
  for (uint32_t i = 1; i <= 300; ++i) {
    const uint16_t zone = static_cast<uint16_t>(2 + i % 3);
    auto* b = static_cast<uint8_t*>(fs()->FSGET(h, i * 7 % 500 + 1, 7, zone));
    std::memset(b, static_cast<int>(i), i * 7 % 500 + 1);
    kept.push_back(b);
    if (i % 3 == 0) {
      fs()->FSRLS(h, kept[i / 2]);  // merges with free neighbours
      kept[i / 2] = nullptr;
    }
  }
  for (size_t i = 0; i < kept.size(); i += 5) {
    if (kept[i] == nullptr) continue;
    kept[i] = static_cast<uint8_t*>(fs()->FSRESIZE(h, kept[i], i % 2 == 0 ? 2000 : 3));  // grow (maybe moved), shrink
    EXPECT_EQ(fs()->FSOSIZE(h, kept[i]), i % 2 == 0 ? 2000u : 3u);
  }
  uint8_t* source = kept[0];  // never released above
  ASSERT_NE(source, nullptr);
  void* copy = fs()->FSCOPYDOUBLE(h, source, 3);
  fs()->FSSETTYP(h, copy, 9);
  EXPECT_EQ(fs()->FSOTYP(h, copy), 9);
  void* big = fs()->FSGET(h, 1u << 20, 7, 3);
  big = fs()->FSRESIZE(h, big, 3u << 20);
  void* array = ar->ARCREATE(h, 4, 0, 2, 3);
  for (int32_t i = 0; i < 500; ++i) ar->ARAPPEND(h, &array, &i, 1, 0);
  ar->ARDELETE(h, &array, 3);
  ar->ARSHRINK(h, &array, 100);
  void* gb[40];
  for (int i = 0; i < 40; ++i) gb[i] = fs()->FSGET(g, static_cast<uint32_t>(10 + 13 * i), 7, static_cast<uint16_t>(2 + i % 3));
  for (int i = 0; i < 40; i += 2) fs()->FSRLS(g, gb[i]);
  gb[1] = fs()->FSRESIZE(g, gb[1], 900);
  gb[3] = fs()->FSRESIZE(g, gb[3], 5);
  requestReport(fs(), other, QD_REPORT_FULL);  // walks every block of every pool
  for (uint8_t* b : kept)
    if (b != nullptr) fs()->FSRLS(h, b);
  fs()->FSRLS(h, copy);
  fs()->FSRLS(h, big);
  ar->ARFREE(h, &array);
  for (int i = 1; i < 40; i += 2) fs()->FSRLS(g, gb[i]);
  // The rest goes with the workspaces at tear-down.
}

// A list long enough that its class keeps a size index: the index's fields
// live in the bodies of free blocks, which are poisoned, and its reads and
// writes of them must go unreported like every other access of the module.
TEST_F(PoisonTest, AListSearchedThroughItsSizeIndexIsNotReported) {
  QdHandle h = newWorkspace();
  std::vector<void*> held, freed;
  for (uint32_t i = 0; i < 2000; ++i) {
    freed.push_back(fs()->FSGET(h, 104 + 64 * (i * 7 % 16), 7, 3));
    held.push_back(fs()->FSGET(h, 40, 7, 3));  // keeps the free blocks apart
  }
  for (size_t i = 0; i < freed.size(); i += 2) fs()->FSRLS(h, freed[i]);
  for (size_t i = 1; i < freed.size(); i += 2) fs()->FSRLS(h, freed[i]);
  // Requests that fit no free block exactly walk the whole list until the
  // class builds its index; from then on they split and merge through it.
  for (int i = 0; i < 60; ++i) {
    auto* p = static_cast<uint8_t*>(fs()->FSGET(h, 72, 7, 3));
    std::memset(p, i, 72);
    p = static_cast<uint8_t*>(fs()->FSRESIZE(h, p, i % 2 == 0 ? 200 : 40));
    fs()->FSRLS(h, p);
  }
  for (void* b : held) fs()->FSRLS(h, b);
}

// The same misuse with the module built without the option: nothing is
// poisoned, and ASan, which sees only the chunk, says nothing.
TEST(PoisonOff, AUseAfterReleaseInsideAChunkIsInvisibleWithoutTheOption) {
  qdhost::Host host;
  ASSERT_TRUE(host.loadModule(std::getenv("QDMM_MODULE_PATH"))) << host.lastError();
  ASSERT_TRUE(host.start(100, 40));
  QdHandle h = host.workspaceHandle(host.createWorkspace());
  auto* b = static_cast<uint8_t*>(host.fs()->FSGET(h, 100, 7, 3));
  b[0] = 7;
  host.fs()->FSRLS(h, b);
  EXPECT_NO_FATAL_FAILURE(touch(b + 50));
  EXPECT_TRUE(host.stop(0));
}

}  // namespace
}  // namespace qdmm::e2e
