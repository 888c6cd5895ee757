// Every slot of the free-storage interface, and the in-core storage class,
// through the tables the loaded module registered.
#include <gmock/gmock.h>

#include <cstring>
#include <vector>

#include "e2e_fixture.h"

namespace qdmm::e2e {
namespace {

using qdhost::Route;
using qdhost::SignalKind;

// Gives a test a started module, one fresh workspace and a global handle that belongs to a second
// module. Calls with h_ work on the workspace's own zones and signal on its route; the same
// entries called with global_ go to the global pool, whose error codes begin with "Global".
class FsInterfaceTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    // A failed ASSERT inside a called function ends that function and not its caller. Without
    // these two checks SetUp would go on to make a workspace in a host that did not come up.
    if (HasFatalFailure()) return;
    start();
    if (HasFatalFailure()) return;
    id_ = newWorkspaceId();
    h_ = host().workspaceHandle(id_);
    global_ = host().globalHandle(host().addModule("Sql Engine"));
  }

  // Copies n bytes out so that EXPECT_EQ compares contents and not addresses. The block must still
  // be allocated and at least n bytes long.
  static std::vector<unsigned char> bytesOf(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    return {b, b + n};
  }

  uint32_t id_ = 0;
  QdHandle h_ = nullptr;
  QdHandle global_ = nullptr;
};

// --- copies and fills --------------------------------------------------------------

TEST_F(FsInterfaceTest, CopyMakesABlockOfTheSameSizeAndTypeInTheNamedZone) {
  auto* src = static_cast<unsigned char*>(fs()->FSGET(h_, 10, 7, 3));
  ASSERT_NE(src, nullptr);
  // Ten different values, 0x30 to 0x39, so a shifted or shortened copy cannot compare equal.
  for (int i = 0; i < 10; ++i) src[i] = static_cast<unsigned char>(0x30 + i);
  void* copy = fs()->FSCOPY(h_, src, 4);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, src);
  EXPECT_EQ(fs()->FSOSIZE(h_, copy), 10u);
  EXPECT_EQ(fs()->FSOTYP(h_, copy), 7);
  EXPECT_EQ(fs()->FSOZONE(h_, copy), 4);
  EXPECT_EQ(bytesOf(copy, 10), bytesOf(src, 10));
  // The source is untouched and still its own block.
  EXPECT_EQ(fs()->FSOZONE(h_, src), 3);
  // Two releases without a signal show that these are separate blocks: a second release of one and
  // the same block would signal FSRLS02.
  fs()->FSRLS(h_, src);
  fs()->FSRLS(h_, copy);
}

TEST_F(FsInterfaceTest, CopyDoubleHasTheSourceBytesFirstAndZerosAfter) {
  // Leave dirty free space behind where the double copy will be carved.
  void* dirty = fs()->FSGETFILL(h_, 200, 7, 4, 0xEE);
  ASSERT_NE(dirty, nullptr);
  fs()->FSRLS(h_, dirty);

  auto* src = static_cast<unsigned char*>(fs()->FSGET(h_, 10, 9, 3));
  for (int i = 0; i < 10; ++i) src[i] = static_cast<unsigned char>(0xA0 + i);
  // The source has 10 bytes, so the result must report 20: bytes 0 to 9 from the source, bytes 10
  // to 19 zero. Where the new block reuses the space released above, bytes left uncleared would
  // read 0xEE.
  auto* twice = static_cast<unsigned char*>(fs()->FSCOPYDOUBLE(h_, src, 4));
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(fs()->FSOSIZE(h_, twice), 20u);
  EXPECT_EQ(fs()->FSOTYP(h_, twice), 9);
  EXPECT_EQ(fs()->FSOZONE(h_, twice), 4);
  EXPECT_EQ(bytesOf(twice, 10), bytesOf(src, 10));
  EXPECT_EQ(bytesOf(twice + 10, 10), std::vector<unsigned char>(10, 0));
}

TEST_F(FsInterfaceTest, CopiesOfANullOrBadlyTypedSourceSignalBeforeAllocating) {
  const uint64_t chunks = qdosLiveChunks();
  // Both entries have the same signature, so one loop puts them through the same two refusals. The
  // expected codes are those of the size and type queries: a null source fails on its size, a
  // source with a bad type on its type.
  for (auto copy : {fs()->FSCOPY, fs()->FSCOPYDOUBLE}) {
    qdhost::Signal s = signalOf([&] { copy(h_, nullptr, 3); });
    EXPECT_EQ(s.code(), "FSOSIZE04");
    void* b = fs()->FSGET(h_, 16, 7, 3);
    // Setting type 100 raises nothing by itself; the error appears when the copy reads the type
    // back.
    fs()->FSSETTYP(h_, b, 100);  // outside both type ranges
    s = signalOf([&] { copy(h_, b, 3); });
    EXPECT_EQ(s.code(), "FSOTYP02");
    EXPECT_EQ(s.route(), Route::Workspace);
    EXPECT_EQ(s.handle(), h_);
    fs()->FSSETTYP(h_, b, 7);
    fs()->FSRLS(h_, b);
  }
  // An equal count shows that the refused copies left no additional chunk from the OS behind.
  EXPECT_EQ(qdosLiveChunks(), chunks);
}

TEST_F(FsInterfaceTest, FillUsesTheLowByteOfTheFillValue) {
  // 0x1FF is cut to 0xFF, as memset would do; below, 0x12AB gives 0xAB and 0x301 gives 0x01. The
  // odd sizes 33 and 21 check that the fill reaches the last byte of a block that does not end on
  // a word boundary.
  void* b = fs()->FSGETFILL(h_, 33, 7, 2, 0x1FF);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(fs()->FSOSIZE(h_, b), 33u);
  EXPECT_EQ(bytesOf(b, 33), std::vector<unsigned char>(33, 0xFF));
  void* d = fs()->FSGETFILLDIRECT(h_, 21, 7, 3, 0x12AB);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(bytesOf(d, 21), std::vector<unsigned char>(21, 0xAB));
  // The direct entry sets this flag for the length of the call, so it must be 0 again after a
  // success too.
  EXPECT_EQ(record(id_)->directErrors, 0);
  // In the global pool as well.
  void* g = fs()->FSGETFILL(global_, 40, 7, 3, 0x301);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(bytesOf(g, 40), std::vector<unsigned char>(40, 0x01));
  fs()->FSRLS(global_, g);
}

// --- the flag variants ----------------------------------------------------------------

TEST_F(FsInterfaceTest, DirectVariantsRouteErrorsToDirectErrorsAndClearTheFlagAgain) {
  void* b = fs()->FSGETDIRECT(h_, 64, 7, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(record(id_)->directErrors, 0);

  // Zone 1 is refused with FSGET03, while zone 9 further down is refused with FSGET01. The two
  // codes tell apart which check turned the request down.
  qdhost::Signal s = signalOf([&] { fs()->FSGETDIRECT(h_, 64, 7, 1); });
  EXPECT_EQ(s.route(), Route::Direct);
  EXPECT_EQ(s.kind(), SignalKind::Error);
  EXPECT_EQ(s.code(), "FSGET03");
  EXPECT_EQ(s.value(), 0u);
  // Cleared also when the signal ended the call: the plain entry reports on
  // the workspace's route again.
  EXPECT_EQ(record(id_)->directErrors, 0);
  // The same bad request through the plain entry. Had the flag stayed set, this signal would
  // arrive on the direct route and without the test noticing the cause.
  s = signalOf([&] { fs()->FSGET(h_, 64, 7, 1); });
  EXPECT_EQ(s.route(), Route::Workspace);
  EXPECT_EQ(s.code(), "FSGET03");
  EXPECT_EQ(s.handle(), h_);

  fs()->FSRLSDIRECT(h_, b);
  s = signalOf([&] { fs()->FSRLSDIRECT(h_, b); });  // second release of a free block
  EXPECT_EQ(s.route(), Route::Direct);
  EXPECT_EQ(s.code(), "FSRLS02");
  EXPECT_EQ(record(id_)->directErrors, 0);

  s = signalOf([&] { fs()->FSGETFILLDIRECT(h_, 8, 7, 9, 0); });
  EXPECT_EQ(s.route(), Route::Direct);
  EXPECT_EQ(s.code(), "FSGET01");
  EXPECT_EQ(record(id_)->directErrors, 0);

  // A global handle has no flag to set: the global pool reports directly.
  s = signalOf([&] { fs()->FSGETDIRECT(global_, 8, 7, 1); });
  EXPECT_EQ(s.route(), Route::Direct);
  EXPECT_EQ(s.code(), "GlobalFSGET03");
  void* g = fs()->FSGETFILLDIRECT(global_, 8, 7, 3, 0x42);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(bytesOf(g, 8), std::vector<unsigned char>(8, 0x42));
  fs()->FSRLSDIRECT(global_, g);
}

TEST_F(FsInterfaceTest, SoftVariantLogsAndAnswersNullInsteadOfSignalling) {
  // The request that signals FSGET03 in the plain entry: here the code goes to the event log and
  // the caller gets null. The mode must be off again afterwards, or later plain calls would answer
  // null as well.
  EXPECT_EQ(fs()->FSGETSOFT(h_, 64, 7, 1), nullptr);
  EXPECT_EQ(eventCount("system error FSGET03"), 1u);
  EXPECT_EQ(record(id_)->softFailure, 0);
  EXPECT_EQ(fs()->FSGETSOFT(global_, 64, 7, 1), nullptr);
  EXPECT_EQ(eventCount("system error GlobalFSGET03"), 1u);
  void* b = fs()->FSGETSOFT(h_, 64, 7, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(record(id_)->softFailure, 0);

  // No memory: the OS refuses a big chunk.
  qdosSetChunkBudget(0);
  EXPECT_EQ(fs()->FSGETSOFT(h_, 1u << 20, 7, 3), nullptr);
  EXPECT_EQ(eventCount("FSGONE"), 1u);
  EXPECT_EQ(fs()->FSGETSOFT(global_, 1u << 20, 7, 3), nullptr);
  EXPECT_EQ(eventCount("UWFSGONE in GlobalFSGET"), 1u);
  qdosSetChunkBudget(-1);
  // Without the soft mode the same request is a signal.
  qdhost::Signal s = signalOf([&] {
    qdosSetChunkBudget(0);
    fs()->FSGET(global_, 1u << 20, 7, 3);
  });
  // The budget is restored out here because the signal leaves the lambda at FSGET, so a reset
  // placed after that call would not run.
  qdosSetChunkBudget(-1);
  EXPECT_EQ(s.route(), Route::Direct);
  EXPECT_EQ(s.kind(), SignalKind::NoMemory);
  EXPECT_EQ(s.value(), 256u);
  // One signal in the whole test, the one from the plain FSGET. The four soft failures before it
  // raised nothing.
  EXPECT_EQ(host().errors().raised().size(), 1u);
}

TEST_F(FsInterfaceTest, NoMemoryEntrySignalsTwoHundredFiftySixOnTheHandlesRoute) {
  qdhost::Signal s = signalOf([&] { fs()->FSNOMEMORY(h_); });
  EXPECT_EQ(s.route(), Route::Workspace);
  EXPECT_EQ(s.kind(), SignalKind::NoMemory);
  EXPECT_EQ(s.value(), 256u);
  EXPECT_EQ(s.handle(), h_);

  s = signalOf([&] { fs()->FSNOMEMORY(global_); });
  EXPECT_EQ(s.route(), Route::Direct);
  EXPECT_EQ(s.kind(), SignalKind::NoMemory);
  EXPECT_EQ(s.value(), 256u);

  // A workspace whose direct flag is set (as inside a direct variant).
  record(id_)->directErrors = 1;
  s = signalOf([&] { fs()->FSNOMEMORY(h_); });
  // The test set the flag by hand, so it also clears it by hand, before the checks. Left at 1, it
  // would send later errors of this workspace down the direct route.
  record(id_)->directErrors = 0;
  EXPECT_EQ(s.route(), Route::Direct);
  EXPECT_EQ(s.value(), 256u);
}

// --- the remaining slots ------------------------------------------------------------------

TEST_F(FsInterfaceTest, ZoneZeroEntryPassesTheRecordedHandleOnAndAnswersOne) {
  EXPECT_EQ(fs()->FSZONEZERO(h_), 1);
  EXPECT_EQ(host().zoneZero().workspaceCalls(h_), 1u);
  const auto calls = host().calls().of("workspaceCall");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.at(0), reinterpret_cast<uint64_t>(h_));
  // Zone-zero blocks themselves come from the zone-zero storage.
  void* z = fs()->FSGET(h_, 20, 7, 0);
  ASSERT_NE(z, nullptr);
  // The host's zone-zero storage counts the block as its own, yet the ordinary zone and size
  // queries must still answer for it.
  EXPECT_EQ(host().zoneZero().liveBlocks(h_), 1u);
  EXPECT_EQ(fs()->FSOZONE(h_, z), 0);
  EXPECT_EQ(fs()->FSOSIZE(h_, z), 20u);
}

// A global handle has no workspace record to read the handle from: the
// entry passes the global handle itself on, and still answers 1.
TEST_F(FsInterfaceTest, ZoneZeroEntryWithAGlobalHandlePassesThatHandleOn) {
  QdHandle g = host().globalHandle(host().addModule("Sql Engine"));
  EXPECT_EQ(fs()->FSZONEZERO(g), 1);
  const auto calls = host().calls().of("workspaceCall");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.at(0), reinterpret_cast<uint64_t>(g));
}

TEST_F(FsInterfaceTest, QueriesResizeReleaseAndStackCheck) {
  auto* b = static_cast<unsigned char*>(fs()->FSGET(h_, 100, 7, 2));
  ASSERT_NE(b, nullptr);
  std::memset(b, 0x5A, 100);
  EXPECT_EQ(fs()->FSOSIZE(h_, b), 100u);
  EXPECT_EQ(fs()->FSOTYP(h_, b), 7);
  EXPECT_EQ(fs()->FSOZONE(h_, b), 2);
  EXPECT_EQ(fs()->FSSETTYP(h_, b, 258), 258);
  EXPECT_EQ(fs()->FSOTYP(h_, b), 258);

  // Growing from 100 to 5000 bytes may move the block, so b must not be used after this call.
  // Size, type and zone are checked on the returned pointer, and the first 100 bytes must have
  // come along.
  auto* grown = static_cast<unsigned char*>(fs()->FSRESIZE(h_, b, 5000));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(fs()->FSOSIZE(h_, grown), 5000u);
  EXPECT_EQ(fs()->FSOTYP(h_, grown), 258);
  EXPECT_EQ(fs()->FSOZONE(h_, grown), 2);
  EXPECT_EQ(bytesOf(grown, 100), std::vector<unsigned char>(100, 0x5A));
  // Shrinking from 5000 to 50 bytes must keep the address, so pointers into the first 50 bytes
  // stay good.
  EXPECT_EQ(fs()->FSRESIZE(h_, grown, 50), grown);
  EXPECT_EQ(fs()->FSOSIZE(h_, grown), 50u);
  fs()->FSRLS(h_, grown);
  EXPECT_EQ(signalOf([&] { fs()->FSRLS(h_, grown); }).code(), "FSRLS02");

  EXPECT_NE(fs()->FSSTACKCHECK(h_, 0), 0u);
  EXPECT_NE(fs()->FSSTACKCHECK(h_, 4096), 0u);
  // The B-tree sizes are set once.
  EXPECT_EQ(fs()->FSBTREESIZE(100, 40), 1);

  // A global block for another owner.
  void* g = fs()->FSGET(global_, 300, 7, 4);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(fs()->FSOSIZE(global_, g), 300u);
  EXPECT_EQ(fs()->FSOTYP(global_, g), 7);
  EXPECT_EQ(fs()->FSOZONE(global_, g), 4);
  void* g2 = fs()->FSRESIZE(global_, g, 20000);
  ASSERT_NE(g2, nullptr);
  EXPECT_EQ(fs()->FSOSIZE(global_, g2), 20000u);
  fs()->FSRLS(global_, g2);
}

TEST_F(FsInterfaceTest, MemoryLowFollowsTheShortageOfTheZonesClass) {
  // The loop also asks for -1, 6 and 7. They must answer 0 here, and again below while memory is
  // short.
  for (int16_t zone = -1; zone <= 7; ++zone) EXPECT_EQ(fs()->FSMEMORYLOW(zone), 0) << zone;

  // Take Temp chunks until its pool cannot be refilled from the OS.
  std::vector<void*> blocks;
  qdosSetChunkBudget(0);
  bool exhausted = false;
  // Chunks already in the pool still serve some requests at budget 0, so the number of successes
  // is not fixed. The limit of 20 ends the loop if the shortage does not come, and the ASSERT
  // below then fails.
  for (int i = 0; i < 20 && !exhausted; ++i) {
    try {
      blocks.push_back(fs()->FSGET(h_, 200000, 7, 3));
    } catch (const qdhost::Signal& s) {
      EXPECT_EQ(s.kind(), SignalKind::NoMemory);
      EXPECT_EQ(s.value(), 256u);
      exhausted = true;
    }
  }
  // Restored before the ASSERT, which would leave the function at once on failure and keep the OS
  // refusing chunks.
  qdosSetChunkBudget(-1);
  ASSERT_TRUE(exhausted);
  EXPECT_EQ(eventCount("Temporary memory is low"), 1u);
  for (int16_t zone = -1; zone <= 7; ++zone) {
    // Zones 0 and 1 share the shortage state of zone 3, the zone that was used up. The other zones
    // must stay at 0, since their pools were not touched.
    const bool temp = zone == 0 || zone == 1 || zone == 3;
    EXPECT_EQ(fs()->FSMEMORYLOW(zone), temp ? 1 : 0) << zone;
  }

  // Giving the blocks back ends the shortage: the event is logged once and the zone query falls
  // back to 0.
  for (void* b : blocks) fs()->FSRLS(h_, b);
  EXPECT_EQ(eventCount("Temporary memory is no longer low"), 1u);
  EXPECT_EQ(fs()->FSMEMORYLOW(3), 0);
}

class ReportSlotTest : public FsInterfaceTest {
 protected:
  // The report settings have to be in the host's configuration before SetUp starts the module. The
  // member reports_ exists by then, because a fixture is constructed before its SetUp runs.
  void configure(qdhost::Host& h) override { reports_.configure(h); }
  ReportDir reports_;
};

TEST_F(ReportSlotTest, WritesAWorkspaceReportOrAFullOneByTheRequestedCode) {
  ASSERT_NE(fs()->FSGET(h_, 1000, 11, 3), nullptr);
  requestReport(fs(), h_, 0);
  auto files = reports_.files();
  ASSERT_EQ(files.size(), 1u);
  std::string text = readFile(files[0]);
  EXPECT_NE(text.find("FSREPORT START"), std::string::npos);
  EXPECT_NE(text.find("FSREPORT END"), std::string::npos);
  // Code 0 covers the workspace alone, so the pool sections must be missing. The full report below
  // has them in addition to the workspace section.
  EXPECT_EQ(text.find("Common Pool Report"), std::string::npos);
  char line[64];
  // The id is printed in upper-case hex without padding: 11 would appear as 0XB.
  std::snprintf(line, sizeof line, "Examining chunks assigned to workspace 0X%X", id_);
  EXPECT_NE(text.find(line), std::string::npos);

  requestReport(fs(), h_, QD_REPORT_FULL);
  files = reports_.files();
  ASSERT_EQ(files.size(), 2u);
  // Taking index 1 as the new report relies on files() listing the reports in the order they were
  // written.
  text = readFile(files[1]);
  EXPECT_NE(text.find("Common Pool Report"), std::string::npos);
  EXPECT_NE(text.find("Global Pool Report"), std::string::npos);
  EXPECT_NE(text.find(line), std::string::npos);
}

// --- the in-core storage class -------------------------------------------------------------

class InCoreClassTest : public FsInterfaceTest {
 protected:
  // Answers null unless exactly one class is registered, so a missing and a duplicate registration
  // both stop the tests at their ASSERT.
  const QdStorageClassDescriptor* cls() {
    const auto d = host().storageClasses().descriptors();
    return d.size() == 1 ? d[0] : nullptr;
  }
};

TEST_F(InCoreClassTest, DescriptorIsRegisteredWithItsNameValueAndNullWords) {
  const QdStorageClassDescriptor* d = cls();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name, "Free Storage (in-core)");
  EXPECT_EQ(d->value3, 3u);
  for (void* w : d->reserved4_8) EXPECT_EQ(w, nullptr);
  EXPECT_NE(d->nodeAlloc, nullptr);
  EXPECT_NE(d->nodeRelease, nullptr);
  EXPECT_NE(d->blockAlloc, nullptr);
  EXPECT_NE(d->blockRelease, nullptr);
  EXPECT_NE(d->blockResize, nullptr);
}

TEST_F(InCoreClassTest, NodesAndBlocksAreType262InZone4WithSixteenBitSizes) {
  const QdStorageClassDescriptor* d = cls();
  ASSERT_NE(d, nullptr);
  void* node = d->nodeAlloc(h_);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(fs()->FSOSIZE(h_, node), 72u);
  EXPECT_EQ(fs()->FSOTYP(h_, node), 262);
  EXPECT_EQ(fs()->FSOZONE(h_, node), 4);
  d->nodeRelease(h_, node);

  // Only the low 16 bits of the size count: 0x10010 becomes 0x10, which is 16 bytes. The second
  // argument is an arbitrary value that the allocation must get along with.
  void* b = d->blockAlloc(h_, 0xDEADBEEF, 0x10010);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(fs()->FSOSIZE(h_, b), 16u);
  EXPECT_EQ(fs()->FSOTYP(h_, b), 262);
  EXPECT_EQ(fs()->FSOZONE(h_, b), 4);
  d->blockRelease(h_, 0xDEADBEEF, b);
  // The block is already free, and the release reports it with the same code as FSRLS, even though
  // the second argument differs from the one before.
  EXPECT_EQ(signalOf([&] { d->blockRelease(h_, 0, b); }).code(), "FSRLS02");
}

TEST_F(InCoreClassTest, ResizeGrowsOrMovesAndShrinksInPlace) {
  const QdStorageClassDescriptor* d = cls();
  ASSERT_NE(d, nullptr);
  auto* b = static_cast<unsigned char*>(d->blockAlloc(h_, 0, 100));
  std::memset(b, 0x77, 100);
  // Occupies more of the zone after b, so that growing b may require a move. The test accepts
  // either outcome and checks just the contents and attributes.
  void* above = d->blockAlloc(h_, 0, 100);
  // The low 16 bits of 0x30000 | 3000 are 3000; the upper bits must be ignored. In the same way
  // 0x10000 | 40 below means 40 bytes.
  auto* grown = static_cast<unsigned char*>(d->blockResize(h_, 0, b, 0, 0x30000 | 3000));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(fs()->FSOSIZE(h_, grown), 3000u);
  EXPECT_EQ(fs()->FSOTYP(h_, grown), 262);
  EXPECT_EQ(fs()->FSOZONE(h_, grown), 4);
  EXPECT_EQ(bytesOf(grown, 100), std::vector<unsigned char>(100, 0x77));

  void* shrunk = d->blockResize(h_, 0, grown, 0, 0x10000 | 40);
  EXPECT_EQ(shrunk, grown);
  EXPECT_EQ(fs()->FSOSIZE(h_, shrunk), 40u);
  EXPECT_EQ(bytesOf(shrunk, 40), std::vector<unsigned char>(40, 0x77));
  d->blockRelease(h_, 0, shrunk);
  d->blockRelease(h_, 0, above);
}

// Small Perm chunks, so that an in-core block of 10,000 bytes lives in a big
// chunk and shrinking it means moving it into a regular zone-4 block.
class InCoreResizeWithoutMemory : public InCoreClassTest {
 protected:
  void configure(qdhost::Host& h) override {
    h.config().set("MemoryManagement", "PermanentMemoryChunkSize", "4096");
  }
};

TEST_F(InCoreResizeWithoutMemory, KeepsTheOldBlockWhenItIsBigEnough) {
  const QdStorageClassDescriptor* d = cls();
  ASSERT_NE(d, nullptr);
  auto* big = static_cast<unsigned char*>(d->blockAlloc(h_, 0, 10000));
  ASSERT_NE(big, nullptr);
  std::memset(big, 0x3C, 10000);

  // Use up zone 4 while the OS gives nothing more.
  std::vector<void*> fillers;
  qdosSetChunkBudget(0);
  bool exhausted = false;
  for (int i = 0; i < 20 && !exhausted; ++i) {
    try {
      // With chunks set to 4096 bytes, a filler of 4000 leaves at most 96 in its chunk, too few
      // for the 100 bytes asked for later. The soft mode is still off here, so running out shows
      // as a signal and not as null.
      fillers.push_back(d->blockAlloc(h_, 0, 4000));
    } catch (const qdhost::Signal&) {
      exhausted = true;
    }
  }
  ASSERT_TRUE(exhausted);

  // FSRESIZE cannot move the block and, in the soft mode, answers null: the
  // class then keeps the old block, which is large enough for 100 bytes but
  // not for 20,000.
  record(id_)->softFailure = 1;
  void* kept = d->blockResize(h_, 0, big, 0, 100);
  // 20,000 fits in 16 bits, so it is not cut down. It exceeds the old block's 10,000 bytes, so
  // null is the answer, and the caller still owns the old block.
  void* none = d->blockResize(h_, 0, big, 0, 20000);
  // Both settings are undone before the checks: with the flag left on, later failures in this
  // workspace would answer null where a signal is expected.
  record(id_)->softFailure = 0;
  qdosSetChunkBudget(-1);
  EXPECT_EQ(kept, big);
  EXPECT_EQ(none, nullptr);
  // The kept block still reports 10,000 bytes and not the 100 asked for, so a caller can get back
  // more than it requested.
  EXPECT_EQ(fs()->FSOSIZE(h_, big), 10000u);
  EXPECT_EQ(bytesOf(big, 10000), std::vector<unsigned char>(10000, 0x3C));
  EXPECT_TRUE(hasEvent("FSGONE"));
  for (void* f : fillers) d->blockRelease(h_, 0, f);
  // The release goes through without a signal, which shows that neither failed resize had freed
  // the block.
  d->blockRelease(h_, 0, big);
}

}  // namespace
}  // namespace qdmm::e2e
