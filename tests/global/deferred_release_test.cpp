// Releases of blocks of another thread's sub-pool are deferred to it: the
// block is marked and waits on the sub-pool's deferred list until the
// sub-pool's lock is next taken. What must hold meanwhile: a second release
// is refused at once, a full report lists the block as DEFERRED, a sub-pool
// whose threads have all ended releases it at once, and damage the deferred
// release meets is logged rather than lost. A block whose own release would
// refuse it is never deferred, and a thread that ends releases what others
// deferred to its sub-pool.
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "diag/report.h"
#include "global/sub_pool_fixture.h"
#include "qdos/qdos.h"
#include "support/report_dir.h"

namespace qdmm::test {
namespace {

using namespace block;

class DeferredReleaseTest : public SubPoolFixture {
 protected:
  static constexpr uint32_t kHolder = 1;  // the worker whose sub-pool holds the blocks

  void configure(qdhost::Host& host) override {
    SubPoolFixture::configure(host);
    reports_.configure(host);
  }

  // Four 64-byte blocks carved by the holder from the high end of its fresh
  // Temp chunk: lower | target | upper | keeper, each the one below the
  // block allocated before it.
  struct Row {
    void* lower;
    void* target;
    void* upper;
    void* keeper;
  };
  Row carveRow() {
    Row r{};
    worker(kHolder).run([&] {
      r.keeper = fs()->FSGET(global(), 32, 7, 3);
      r.upper = fs()->FSGET(global(), 32, 7, 3);
      r.target = fs()->FSGET(global(), 32, 7, 3);
      r.lower = fs()->FSGET(global(), 32, 7, 3);
    });
    EXPECT_EQ(globalBlock(r.upper), globalBlock(r.target) + 64);
    EXPECT_EQ(globalBlock(r.target), globalBlock(r.lower) + 64);
    return r;
  }

  // The holder's one block of 200,000 bytes in a chunk of its own, released
  // by this thread and so deferred, while a workspace holds every chunk of
  // the Temp pool but its head and the OS gives no more: only that
  // deferred release can give a refill a chunk. Answers the block.
  void* deferChunkWhenPoolIsDry() {
    void* x = worker(kHolder).run([&] { return fs()->FSGET(global(), 200000, 7, 3); });
    EXPECT_NE(x, nullptr);
    QdHandle ws = workspace();
    for (int i = 0; i < 100 && freeChunksOf(kTemp) > 1; ++i) EXPECT_NE(fs()->FSGET(ws, 262120, 7, 3), nullptr);
    EXPECT_EQ(freeChunksOf(kTemp), 1u);
    qdosSetChunkBudget(0);
    fs()->FSRLS(global(), x);  // deferred: the holder still runs
    EXPECT_TRUE(deferred(globalBlock(x)));
    return x;
  }
  QdHandle workspace() {
    if (ws_ == nullptr) ws_ = newWorkspace();
    return ws_;
  }

  std::string onlyReport() {
    const std::vector<std::string> files = reports_.files();
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) return "";
    std::ifstream in(files[0]);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  ReportDir reports_;
  QdHandle ws_ = nullptr;
};

TEST_F(DeferredReleaseTest, AReleaseWaitsForTheHoldersLockAndASecondOneIsRefusedAtOnce) {
  startWorkers(2);
  if (HasFatalFailure()) return;
  const Row r = carveRow();
  Byte* b = globalBlock(r.target);

  // This thread has no sub-pool of its own: the release is another thread's.
  fs()->FSRLS(global(), r.target);
  EXPECT_TRUE(deferred(b));
  EXPECT_FALSE(isFree(b)) << "not on a list before the holder's lock is taken";
  EXPECT_EQ(subPoolOf(b), static_cast<int32_t>(kHolder)) << "the mark keeps the sub-pool's number";

  std::optional<qdhost::Signal> s = signalOf([&] { fs()->FSRLS(global(), r.target); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code(), "GlobalFSRLS02");
  EXPECT_EQ(s->route(), qdhost::Route::Direct);
  EXPECT_TRUE(deferred(b));

  FSREPORT(global(), QD_REPORT_FULL, 1);
  const std::string report = onlyReport();
  EXPECT_NE(report.find("\n                DEFERRED            NA      NA            64\n"), std::string::npos) << report;

  // The holder's next call takes its lock and releases the list: the block
  // is free, alone between blocks in use.
  void* more = worker(kHolder).run([&] { return fs()->FSGET(global(), 2000, 7, 3); });
  EXPECT_FALSE(deferred(b));
  EXPECT_TRUE(isFree(b));
  EXPECT_EQ(blockSize(b), 64u);
  expectConsistent();
  worker(kHolder).run([&] {
    for (void* p : {more, r.lower, r.upper, r.keeper}) fs()->FSRLS(global(), p);
  });
  expectConsistent();
}

TEST_F(DeferredReleaseTest, ASubPoolWhoseThreadsEndedReleasesAtOnce) {
  startWorkers(2);
  if (HasFatalFailure()) return;
  const Row r = carveRow();
  worker(kHolder).stop();  // its key destructor counts it out of its sub-pool
  ASSERT_EQ(g_subPools[kHolder].threads.load(), 0u);

  for (void* p : {r.target, r.lower, r.upper, r.keeper}) {
    fs()->FSRLS(global(), p);
    EXPECT_FALSE(deferred(globalBlock(p))) << "nobody would come for it";
  }
  EXPECT_EQ(g_subPools[kHolder].deferred.load(), nullptr);
  expectConsistent();
}

TEST_F(DeferredReleaseTest, DamageTheDeferredReleaseMeetsIsLoggedAndTheBlockStaysOut) {
  startWorkers(2);
  if (HasFatalFailure()) return;
  const Row r = carveRow();
  Byte* upper = globalBlock(r.upper);
  worker(kHolder).run([&] { fs()->FSRLS(global(), r.upper); });
  ASSERT_TRUE(isFree(upper));
  // The free upper neighbour's tail no longer matches its head: the merge
  // that the target's release makes with it must refuse.
  const uint32_t tail = load<uint32_t>(tailOf(upper, 64));
  store<uint32_t>(tailOf(upper, 64), tail ^ 0x40u);

  fs()->FSRLS(global(), r.target);  // deferred: its own tags are sound
  ASSERT_TRUE(deferred(globalBlock(r.target)));
  // The holder takes its lock (a search would meet the damage itself).
  worker(kHolder).run([&] { GlobalPoolGuard taken(kHolder); });
  EXPECT_TRUE(hasEvent("system error GlobalFSRLS03 in a deferred release"));
  EXPECT_FALSE(isFree(globalBlock(r.target))) << "a refused release changes nothing";
  EXPECT_FALSE(deferred(globalBlock(r.target)));

  store<uint32_t>(tailOf(upper, 64), tail);  // mended, so that the checker sees a sound heap
  expectConsistent();
  worker(kHolder).run([&] {
    for (void* p : {r.lower, r.keeper}) fs()->FSRLS(global(), p);
  });
}

// A thread that ends settles its own sub-pool's deferred list: blocks other
// threads released while it ran do not wait for a thread that may never be
// given the sub-pool again. Here they empty the holder's only chunk, which
// leaves the sub-pool for its common pool.
TEST_F(DeferredReleaseTest, AThreadThatEndsReleasesWhatWasDeferredToItsSubPool) {
  startWorkers(2);
  if (HasFatalFailure()) return;
  const Row r = carveRow();
  ASSERT_EQ(descriptors(g_subPools[kHolder].store.chunks).size(), 1u) << "the row's chunk is the holder's only one";
  const uint32_t poolChunks = freeChunksOf(kTemp);

  // Worker 0 is served by sub-pool 0: each release is deferred to the holder.
  worker(0).run([&] {
    for (void* p : {r.keeper, r.upper, r.target, r.lower}) fs()->FSRLS(global(), p);
  });
  for (void* p : {r.keeper, r.upper, r.target, r.lower}) {
    EXPECT_TRUE(deferred(globalBlock(p))) << "the holder still runs";
  }
  ASSERT_NE(g_subPools[kHolder].deferred.load(), nullptr);

  worker(kHolder).stop();  // its key destructor runs before the join returns
  EXPECT_EQ(g_subPools[kHolder].threads.load(), 0u);
  EXPECT_EQ(g_subPools[kHolder].deferred.load(), nullptr) << "the ending thread released its list";
  EXPECT_TRUE(descriptors(g_subPools[kHolder].store.chunks).empty()) << "the wholly free chunk left the sub-pool";
  EXPECT_EQ(freeChunksOf(kTemp), poolChunks + 1) << "and went back to its common pool";
  expectConsistent();
}

// Only a block that its own release could not refuse is deferred. Damage the
// release can see in the block itself is refused at once, in the releasing
// thread's call, with the code a release under the lock gives: the block is
// not marked, not pushed and not written, and no list changes.
struct PlantedDamage {
  const char* name;
  void (*plant)(Byte* b);  // b: a 64-byte Temp block in use, 32 bytes requested
  const char* refusedAs;
};
void PrintTo(const PlantedDamage& d, std::ostream* os) { *os << d.name; }

class DeferredDamageTest : public DeferredReleaseTest, public ::testing::WithParamInterface<PlantedDamage> {};

TEST_P(DeferredDamageTest, ADamagedBlockOfAnotherSubPoolIsRefusedAtOnceAndNotDeferred) {
  startWorkers(2);
  if (HasFatalFailure()) return;
  QdHandle h = global();
  const Row r = carveRow();
  Byte* b = globalBlock(r.target);
  std::array<Byte, 64> intact;
  std::memcpy(intact.data(), b, intact.size());
  GetParam().plant(b);
  std::array<Byte, 64> planted;
  std::memcpy(planted.data(), b, planted.size());
  std::vector<StoreSnapshot> before;
  for (uint32_t i = 0; i < subPoolCount(); ++i) before.push_back(StoreSnapshot::of(g_subPools[i].store));

  // Worker 0 is served by sub-pool 0: a sound block of the holder's would be
  // deferred (AReleaseWaitsForTheHoldersLockAndASecondOneIsRefusedAtOnce).
  std::optional<qdhost::Signal> s = worker(0).run([&] { return signalOf([&] { fs()->FSRLS(h, r.target); }); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind(), qdhost::SignalKind::Error);
  EXPECT_EQ(s->code(), GetParam().refusedAs);
  EXPECT_EQ(s->route(), qdhost::Route::Direct);
  EXPECT_FALSE(deferred(b));
  EXPECT_EQ(std::memcmp(b, planted.data(), planted.size()), 0) << "no mark and no list link written into the block";
  for (uint32_t i = 0; i < subPoolCount(); ++i) {
    EXPECT_EQ(g_subPools[i].deferred.load(), nullptr) << "sub-pool " << i << " holds a deferred block";
    EXPECT_TRUE(StoreSnapshot::of(g_subPools[i].store) == before[i]) << "sub-pool " << i << " changed";
  }

  std::memcpy(b, intact.data(), intact.size());  // mended: the holder releases the row as usual
  expectConsistent();
  worker(kHolder).run([&] {
    for (void* p : {r.lower, r.target, r.upper, r.keeper}) fs()->FSRLS(h, p);
  });
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeferredDamageTest,
    ::testing::Values(
        // One byte written past the request lands on the tail's sizeWord.
        PlantedDamage{"TailTagOverwritten", [](Byte* b) { b[64 - kTagBytes] ^= Byte{0x55}; }, "GlobalFSRLS03"},
        // A head that claims 16 bytes puts its tail over bytes 8..15, whose
        // first word, the requested size 32, reads as the same sizeWord: only
        // the smallest block size tells it from a block in use.
        PlantedDamage{"HeadClaimsLessThanTheSmallestBlock",
                      [](Byte* b) { store<uint32_t>(b, makeSizeWord(16, false)); }, "GlobalFSRLS03"},
        // Both tags read free, as after a release whose block kept its header.
        PlantedDamage{"TagsMarkedFree", [](Byte* b) { writeTags(b, 64, true); }, "GlobalFSRLS02"},
        PlantedDamage{"ZoneOne", [](Byte* b) { setZone(b, 1); }, "GlobalFSRLS01"},
        PlantedDamage{"ZonePastTheLast", [](Byte* b) { setZone(b, kZoneCount); }, "GlobalFSRLS01"}),
    [](const auto& info) { return std::string(info.param.name); });

// A deferred block is released for its caller: a resize of it is refused as
// that of a free block, whether it would stay in place or move, and leaves
// the deferred list intact for the holder.
TEST_F(DeferredReleaseTest, AResizeOfADeferredBlockIsRefusedAsOfAFreeOne) {
  startWorkers(2);
  if (HasFatalFailure()) return;
  const Row r = carveRow();
  fs()->FSRLS(global(), r.lower);
  fs()->FSRLS(global(), r.target);
  ASSERT_TRUE(deferred(globalBlock(r.target)));
  for (uint32_t n : {8u, 100000u}) {
    SCOPED_TRACE(n);
    std::optional<qdhost::Signal> s = signalOf([&] { fs()->FSRESIZE(global(), r.target, n); });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->code(), "GlobalFSRESIZE03");
  }
  worker(kHolder).run([&] { GlobalPoolGuard taken(kHolder); });
  EXPECT_TRUE(isFree(globalBlock(r.lower)));
  EXPECT_FALSE(deferred(globalBlock(r.target)));
  expectConsistent();
  worker(kHolder).run([&] {
    for (void* p : {r.upper, r.keeper}) fs()->FSRLS(global(), p);
  });
  expectConsistent();
}

// When no chunk can be had, the deferred releases of every sub-pool are done
// before the call gives up: one of them may empty a chunk, which goes back
// to the common pool and serves the refill.
TEST_F(DeferredReleaseTest, AShortageReleasesWhatWasDeferredBeforeItFails) {
  startWorkers(2);
  if (HasFatalFailure()) return;
  QdHandle h = global();
  // Worker 0's sub-pool has its set-up chunk and no room left in it.
  void* whole = worker(0).run([&] { return fs()->FSGET(h, 262100, 7, 3); });
  ASSERT_NE(whole, nullptr);
  deferChunkWhenPoolIsDry();
  if (HasFailure()) return;
  void* b = worker(0).run([&] { return fs()->FSGETSOFT(h, 200000, 7, 3); });
  EXPECT_NE(b, nullptr) << "the chunk x held went back and served the refill";
  if (b != nullptr) {
    EXPECT_EQ(namedSubPool(b), 0);
  }
  qdosSetChunkBudget(-1);
  worker(0).run([&] {
    fs()->FSRLS(h, whole);
    if (b != nullptr) fs()->FSRLS(h, b);
  });
  expectConsistent();
}

// A workspace that runs short does the global pool's deferred releases
// before it gives up, as the global pool does.
TEST_F(DeferredReleaseTest, AWorkspaceShortageReleasesTheGlobalPoolsDeferredBlocks) {
  startWorkers(2);
  if (HasFatalFailure()) return;
  deferChunkWhenPoolIsDry();
  if (HasFailure()) return;
  EXPECT_NE(fs()->FSGETSOFT(workspace(), 262120, 7, 3), nullptr) << "the chunk x held went back and served the refill";
  EXPECT_EQ(g_subPools[kHolder].deferred.load(), nullptr);
  qdosSetChunkBudget(-1);
  expectConsistent();
}

}  // namespace
}  // namespace qdmm::test
